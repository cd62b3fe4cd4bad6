# The collection end to end: ansible-playbook runs the rollout playbook over
# an inventory of local hosts, each with its own network namespace of
# simulated Qel Systems, and the upgrade module drives the real utility
# there through each host's wrapper (see fleet.py).
#
# The simulated controller reports the version it was started with, before
# and after an upgrade alike (a real controller, too, runs its old firmware
# until its power is cycled). So the "second run" cases restart the systems
# as a power cycle would leave them: holding the image, and reporting the
# image's version, NEW_VERSION.
#
# Several systems per host need a utility that runs several -s at once; with
# one that does not (its help has no --all), every host but rack4 has a
# single system. QEL_ANSIBLE_SYSTEMS_PER_HOST=2 forces two.
#
# Run by run.sh, as root, inside a network namespace of its own:
#   python3 rollout_test.py BUILD_DIR

import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from fleet import Ansible, Fleet  # noqa: E402

COLLECTION = os.path.dirname(HERE)
OLD_VERSION = "2.3.47"  # what the simulated controller reports by default
NEW_VERSION = "3.1.0"
IMAGE_BYTES = 65536

BUILD = None
SEVERAL_SYSTEMS = False


def read_mcs(path):
    """The image's bytes by address, from its Intel-HEX records."""
    memory = {}
    base = 0
    with open(path) as mcs:
        for line in mcs:
            line = line.strip()
            if not line:
                continue
            record = bytes.fromhex(line[1:])
            length, address, kind, data = record[0], int.from_bytes(record[1:3], "big"), record[3], record[4 : 4 + record[0]]
            assert len(data) == length and sum(record) & 0xFF == 0, line
            if kind == 0:
                for k, byte in enumerate(data):
                    memory[base + address + k] = byte
            elif kind == 4:
                base = int.from_bytes(data, "big") << 16
            elif kind == 2:
                base = int.from_bytes(data, "big") << 4
            elif kind == 1:
                break
    image = bytearray(max(memory) + 1)
    for address, byte in memory.items():
        image[address] = byte
    return bytes(image)


def flash_order(image):
    """The flash as the controller holds the image: every 32-bit word least significant byte first."""
    return b"".join(image[k : k + 4][::-1] for k in range(0, len(image), 4))


def recap(output):
    """The play recap's counts by host."""
    counts = {}
    for host, fields in re.findall(r"^(\w+)\s+:\s+(ok=.*)$", output, re.M):
        counts[host] = dict((key, int(value)) for key, value in re.findall(r"(\w+)=(\d+)", fields))
    return counts


class RolloutTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="qel-ansible-")
        root = cls.folder.name
        cls.image = os.path.join(root, "controller.mcs")
        subprocess.run([os.path.join(BUILD, "sim", "qel_sim"), "--write-sample", cls.image, str(IMAGE_BYTES)], check=True)
        cls.flash = flash_order(read_mcs(cls.image))
        # rack4 always holds two systems and names one of them; with a
        # utility that runs several systems at once, every rack holds two.
        links = 2 if SEVERAL_SYSTEMS else 1
        cls.fleet = Fleet(root, BUILD, {"rack1": links, "rack2": links, "rack3": links, "rack4": 2}, cls.image)
        try:
            cls.hosts = cls.fleet.hosts
            cls.ansible = Ansible(root, COLLECTION, cls.fleet, {"qel_firmware_image": cls.image})
            # rack4 upgrades only its first system, named by serial number.
            os.makedirs(os.path.join(root, "host_vars"))
            with open(os.path.join(root, "host_vars", "rack4.yml"), "w") as rack4:
                rack4.write("---\nqel_firmware_systems: [%s]\n" % cls.hosts["rack4"].serial(0))
        except BaseException:
            cls.fleet.close()
            cls.folder.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.fleet.close()
        cls.folder.cleanup()

    def start_all(self, options=(), special=None):
        """Starts every system with `options`; special maps (host, link) to other options."""
        special = special or {}
        for host in self.hosts.values():
            for link in range(host.links):
                host.start(link, special.get((host.name, link), options))

    def chosen(self, host):
        """The links the rollout acts on for a host."""
        return [0] if host.name == "rack4" else list(range(host.links))

    def assert_flash_is_the_image(self, host, link):
        with open(host.flash(link), "rb") as flash:
            self.assertTrue(flash.read() == self.flash, "%s system %d: flash differs from the image" % (host.name, link))

    def assert_untouched(self, host, link):
        self.assertFalse(os.path.exists(host.flash(link)), "%s system %d was run" % (host.name, link))

    def test_check_mode_lists_and_changes_nothing(self):
        # rack1 already runs the new version; the others would be upgraded.
        self.start_all(["--flash-erased"], {("rack1", k): ["--controller-version", NEW_VERSION] for k in range(2)})
        histories = dict((name, os.path.exists(host.history())) for name, host in self.hosts.items())

        status, output, reports = self.ansible.rollout(
            check=True, qel_rollout_batch="100%", qel_firmware_expected_version=NEW_VERSION
        )

        self.assertEqual(status, 0, output)
        self.assertEqual(sorted(reports), sorted(self.hosts))
        for name, host in self.hosts.items():
            report = reports[name]
            self.assertEqual(len(report["commands"]), 1, "only the list runs in check mode")
            self.assertEqual(report["commands"][0][1:], ["--list", "--json"])
            self.assertEqual(len(report["found"]), host.links)
            ports = [host.port(link) for link in self.chosen(host)]
            self.assertEqual([s["port"] for s in report["systems"]], ports)
            if name == "rack1":
                self.assertFalse(report["changed"])
                self.assertEqual(report["would_upgrade"], [])
                self.assertEqual({s["action"] for s in report["systems"]}, {"skip"})
            else:
                self.assertTrue(report["changed"], "check mode says what would change")
                self.assertEqual(report["would_upgrade"], ports)
                for system in report["systems"]:
                    self.assertEqual((system["action"], system["ran"], system["written"]), ("upgrade", False, False))
                    self.assertEqual(system["controller_version_before"], OLD_VERSION)
            for link in range(host.links):
                self.assert_untouched(host, link)
            self.assertEqual(os.path.exists(host.history()), histories[name], "no run was recorded")

    def test_rollout_upgrades_every_system_byte_exact(self):
        self.start_all(["--flash-erased"])

        status, output, reports = self.ansible.rollout(qel_rollout_batch=2, qel_firmware_expected_version=NEW_VERSION)

        self.assertEqual(status, 0, output)
        counts = recap(output)
        for name, host in self.hosts.items():
            self.assertEqual((counts[name]["changed"], counts[name]["failed"]), (1, 0), output)
            report = reports[name]
            self.assertTrue(report["changed"])
            self.assertEqual(len(report["commands"]), 2)
            for system, link in zip(report["systems"], self.chosen(host)):
                self.assertEqual(system["port"], host.port(link))
                self.assertEqual((system["action"], system["ok"], system["written"]), ("upgrade", True, True))
                self.assertEqual(system["controller_version_before"], OLD_VERSION)
                self.assertEqual(system["stages"][-1], "Leaving Upgrade Mode")
                self.assertIsNone(system["error_code"])
                self.assert_flash_is_the_image(host, link)
            self.assertEqual(report["image"]["path"], self.image)
        self.assert_untouched(self.hosts["rack4"], 1)

    def test_second_run_at_the_expected_version_changes_nothing(self):
        # As a power cycle after the upgrade leaves them: the flash holds the
        # image and the controller reports its version.
        self.start_all(["--controller-version", NEW_VERSION])

        status, output, reports = self.ansible.rollout(qel_rollout_batch="100%", qel_firmware_expected_version=NEW_VERSION)

        self.assertEqual(status, 0, output)
        counts = recap(output)
        for name, host in self.hosts.items():
            self.assertEqual(counts[name]["changed"], 0, output)
            report = reports[name]
            self.assertFalse(report["changed"])
            self.assertEqual(len(report["commands"]), 1, "nothing but the list ran")
            for system in report["systems"]:
                self.assertEqual((system["action"], system["ok"], system["ran"]), ("skip", True, False))
                self.assertEqual(system["controller_version_after"], NEW_VERSION)
            for link in range(host.links):
                self.assert_untouched(host, link)

    def test_a_host_with_a_failing_system_fails_alone(self):
        self.start_all(["--flash-erased"], {("rack2", 0): ["--flash-erased", "--upgrade-error", "crc"]})

        status, output, reports = self.ansible.rollout(qel_rollout_batch="100%")

        self.assertNotEqual(status, 0, output)
        counts = recap(output)
        self.assertEqual({name for name, count in counts.items() if count["failed"]}, {"rack2"}, output)
        failed = reports["rack2"]
        self.assertTrue(failed["failed"])
        self.assertTrue(failed["changed"], "the failed run had begun to program")
        first = failed["systems"][0]
        self.assertEqual((first["port"], first["ok"], first["written"]), (self.hosts["rack2"].port(0), False, True))
        self.assertEqual(first["error_code"], "crc-error")
        self.assertIn("F/W Upgrade: CRC Error", first["error"])
        self.assertIn("crc-error", failed["msg"])
        # Every other system, the failing host's second one included, was upgraded.
        for name, host in self.hosts.items():
            for system, link in zip(reports[name]["systems"], self.chosen(host)):
                if (name, link) == ("rack2", 0):
                    continue
                self.assertTrue(system["ok"], "%s %s" % (name, system))
                self.assert_flash_is_the_image(host, link)

    def test_a_pinned_image_and_a_scan_aimed_at_one_address(self):
        self.start_all(["--flash-erased"])
        # An image other than the one pinned is refused before any system is touched.
        status, output, reports = self.ansible.rollout(qel_rollout_batch="100%", qel_firmware_image_sha256="0" * 64)

        self.assertNotEqual(status, 0, output)
        for name, host in self.hosts.items():
            systems = reports[name]["systems"]
            self.assertTrue(systems, name)
            for system in systems:
                self.assertEqual((system["error_code"], system["written"]), ("image-sha256-mismatch", False), system)
            for link in range(host.links):
                self.assert_untouched(host, link)

        # The right digest, Ethernet only, and each host's first system asked
        # alone: the others are neither listed nor touched.
        with open(self.image, "rb") as image:
            digest = hashlib.sha256(image.read()).hexdigest()
        address = self.hosts["rack1"].address(0)
        status, output, reports = self.ansible.rollout(
            qel_rollout_batch="100%",
            qel_firmware_image_sha256=digest.upper(),
            qel_firmware_transports=["ethernet"],
            qel_firmware_addresses=[address],
        )

        self.assertEqual(status, 0, output)
        for name, host in self.hosts.items():
            report = reports[name]
            self.assertEqual([found["port"] for found in report["found"]], [host.port(0)])
            self.assertEqual(report["commands"][0][1:], ["--list", "--json", "--transport", "ethernet", "--address", address])
            self.assertIn("--expect-sha256", report["commands"][1])
            self.assert_flash_is_the_image(host, 0)
            for link in range(1, host.links):
                self.assert_untouched(host, link)

    def test_max_fail_percentage_stops_the_rollout(self):
        # Batches of two: rack1 and rack2 (which fails), then rack3 and rack4.
        # Half a batch failed, more than the playbook's threshold of none.
        self.start_all(["--flash-erased"], {("rack2", 0): ["--flash-erased", "--upgrade-error", "erase"]})

        status, output, reports = self.ansible.rollout(qel_rollout_batch=2)

        self.assertNotEqual(status, 0, output)
        self.assertEqual(sorted(reports), ["rack1", "rack2"], output)
        self.assertEqual(reports["rack2"]["systems"][0]["error_code"], "erase-error")
        self.assert_flash_is_the_image(self.hosts["rack1"], 0)
        for name in ("rack3", "rack4"):
            self.assertNotIn(name, recap(output), output)
            for link in range(self.hosts[name].links):
                self.assert_untouched(self.hosts[name], link)


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    # QEL_ANSIBLE_SYSTEMS_PER_HOST=1 or 2 overrides what the utility's help says it can do.
    forced = os.environ.get("QEL_ANSIBLE_SYSTEMS_PER_HOST")
    if forced:
        SEVERAL_SYSTEMS = forced == "2"
    else:
        SEVERAL_SYSTEMS = "--all" in subprocess.run(
            [os.path.join(BUILD, "app", "qel_fw_upgrade"), "--help"],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        ).stdout
    print("rollout_test: %s system(s) per host" % (2 if SEVERAL_SYSTEMS else 1), flush=True)
    unittest.main(verbosity=2)
