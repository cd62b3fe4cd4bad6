# How the upgrade module reads the utility: the choice of systems, the
# version comparison, which runs may have written the flash, and how one
# run's events become one outcome per system, both as the utility writes
# them for one system and with the "port" members it writes when it runs
# several systems at once. The event streams below are the utility's own
# lines (taken from real runs) or follow its documented schema.
#
# Run: python3 -m unittest discover -s contrib/ansible/tests/unit

import json
import os
import sys
import tempfile
import unittest

import yaml

COLLECTION = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(COLLECTION, "plugins", "module_utils"))

import qel_utility as utility  # noqa: E402


def stream(*events):
    return "\n".join(json.dumps(event) for event in events) + "\n"


START = {"event": "start", "schema": 1, "program": "qel_fw_upgrade", "version": "0.1.0"}


def system(port, version="2.3.47", serial=None, valid=True):
    return {
        "event": "system",
        "port": port,
        "transport": "CM_ETH" if ":" in port else "CM_USBLITE",
        "serial": serial if serial is not None else port.split(":")[0],
        "controller": {"model": "Ulix3", "description": "", "version": version, "built": None, "valid": valid},
        "synthesiser": {"model": "Ulix3", "description": "", "version": "1.4.12", "built": None, "valid": True},
    }


def result(port, ok, stages=(), mode="upgrade", **more):
    event = {
        "event": "result",
        "mode": mode,
        "ok": ok,
        "exit_status": 0 if ok else 255,
        "duration": 1.0,
        "port": port,
        "serial": port.split(":")[0] if port else None,
        "image": None,
        "controller_version_before": "2.3.47" if port else None,
        "controller_version_after": "2.3.47" if ok and mode == "upgrade" else None,
        "stages": list(stages),
        "interrupted": False,
    }
    event.update(more)
    return event


ALL_STAGES = [
    "Started",
    "Initialize OK",
    "Check ID OK",
    "Entered Upgrade Mode",
    "Erase OK",
    "Program OK",
    "Verify OK",
    "Leaving Upgrade Mode",
]


class ParseTest(unittest.TestCase):
    def test_reads_a_list_run(self):
        events = utility.parse_events(
            stream(START, system("Ulix30001:198.51.100.2"), system("QelF0001", version=None, valid=False), result(None, True, mode="list"))
        )
        self.assertIsNone(utility.schema_problem(events))
        found = utility.found_systems(events)
        self.assertEqual([s["port"] for s in found], ["Ulix30001:198.51.100.2", "QelF0001"])
        self.assertEqual(found[0]["serial"], "Ulix30001")
        self.assertEqual(found[0]["controller_version"], "2.3.47")
        self.assertIsNone(found[1]["controller_version"])

    def test_refuses_output_that_is_not_the_utilitys(self):
        for text in ("Qel Firmware Upgrade Utility\n", '["event"]\n', '{"event": 3}\n'):
            with self.subTest(text=text), self.assertRaises(utility.UtilityOutputError):
                utility.parse_events(text)

    def test_schema(self):
        cases = [
            ([START], None),
            ([dict(START, schema=2)], "schema 2"),
            ([system("a")], "no start event"),
        ]
        for events, problem in cases:
            with self.subTest(events=events):
                found = utility.schema_problem(events)
                if problem is None:
                    self.assertIsNone(found)
                else:
                    self.assertIn(problem, found)


class ResolveTest(unittest.TestCase):
    # One unit over its FTDI bridge and over Ethernet, and a second unit.
    FOUND = [
        {"port": "QelF0001", "serial": "QelF0001"},
        {"port": "QelF0001:192.0.2.2", "serial": "QelF0001"},
        {"port": "Ulix30002:192.0.2.3", "serial": "Ulix30002"},
    ]

    def test_choices(self):
        cases = [
            (["all"], ["QelF0001", "QelF0001:192.0.2.2", "Ulix30002:192.0.2.3"], []),
            # A port name given whole wins over the serial number it shares.
            (["QelF0001"], ["QelF0001"], []),
            (["Ulix30002"], ["Ulix30002:192.0.2.3"], []),
            # Scan order, and one entry for a system named twice.
            (["Ulix30002", "QelF0001:192.0.2.2", "Ulix30002:192.0.2.3"], ["QelF0001:192.0.2.2", "Ulix30002:192.0.2.3"], []),
            (["Ulix30009", "ulix30002", ""], [], [utility.NO_MATCH] * 3),
        ]
        for texts, ports, codes in cases:
            with self.subTest(texts=texts):
                chosen, refusals = utility.resolve(texts, self.FOUND)
                self.assertEqual(list(chosen), ports)
                self.assertEqual([r["code"] for r in refusals], codes)

    def test_a_serial_on_several_ports_is_ambiguous(self):
        found = [{"port": "Ulix30001:192.0.2.2", "serial": "Ulix30001"}, {"port": "Ulix30001:/dev/ttyUSB0", "serial": "Ulix30001"}]
        chosen, refusals = utility.resolve(["Ulix30001"], found)
        self.assertEqual(chosen, {})
        self.assertEqual(refusals[0]["code"], utility.AMBIGUOUS)
        self.assertIn("Ulix30001:/dev/ttyUSB0", refusals[0]["message"])

    def test_one_unit_is_never_run_twice(self):
        chosen, _ = utility.resolve(["all"], self.FOUND)
        self.assertEqual(utility.same_unit(list(chosen), self.FOUND), {"QelF0001", "QelF0001:192.0.2.2"})
        self.assertEqual(utility.same_unit(["QelF0001", "Ulix30002:192.0.2.3"], self.FOUND), set())


class VersionTest(unittest.TestCase):
    def test_same_version(self):
        cases = [
            ("3.1.0", "3.1.0", True),
            ("3.1.0", "3.1", True),
            ("3.1.0", " v3.01.0 ", True),
            ("3.1.0", "3.1.1", False),
            ("3.10.0", "3.1.0", False),
            (None, "3.1.0", False),
            ("3.1.0", "", False),
            ("3.1.0-rc1", "3.1.0-rc1", True),
            ("3.1.0-rc1", "3.1.0", False),
        ]
        for reported, expected, same in cases:
            with self.subTest(reported=reported, expected=expected):
                self.assertIs(utility.same_version(reported, expected), same)


class WrittenTest(unittest.TestCase):
    def test_may_have_written(self):
        # Stages as the simulated controller reports them for each failure.
        cases = [
            (result("p", True, ALL_STAGES), [], True),
            (result("p", False, ["Started", "Initialize OK"]), ["flash-id-error"], False),
            (result("p", False, ALL_STAGES[:4] + ["Leaving Upgrade Mode"]), ["erase-error"], True),
            (result("p", False, ALL_STAGES[:6] + ["Leaving Upgrade Mode"]), ["crc-error"], True),
            # The host lost the controller after it had begun: it may have erased.
            (result("p", False, ["Started"]), ["connection-lost"], True),
            (result("p", False, [], interrupted=True), ["interrupted"], True),
            # Refused before anything was sent.
            (result("p", False, []), ["not-started"], False),
            (result("p", False, []), ["connect-failed"], False),
            (None, ["image-invalid"], False),
        ]
        for event, codes, written in cases:
            with self.subTest(codes=codes, stages=event and event["stages"]):
                self.assertIs(utility.may_have_written(event, codes), written)


class CommandTest(unittest.TestCase):
    def test_commands(self):
        self.assertEqual(
            utility.list_command("/bin/q", ["/dev/ttyUSB0"]), ["/bin/q", "--list", "--json", "--serial-port", "/dev/ttyUSB0"]
        )
        self.assertEqual(
            utility.run_command("/bin/q", "upgraded", ["a:1", "b"], "-new.mcs", []),
            ["/bin/q", "--json", "-s", "a:1", "-s", "b", "--", "-new.mcs"],
        )
        self.assertEqual(utility.run_command("/bin/q", "verified", ["a"], None, [])[-1], "--verify")
        self.assertEqual(utility.run_command("/bin/q", "queried", ["a"], None, [])[-1], "--query")

    def test_an_aimed_scan_and_a_pinned_image(self):
        # The list and the run look in the same places; the digest goes only
        # with the image, before the separator that protects its name.
        scan = (["/dev/ttyUSB0"], ["203.0.113.10", "lab-7"], ["serial", "ethernet"])
        where = ["--transport", "serial,ethernet", "--serial-port", "/dev/ttyUSB0",
                 "--address", "203.0.113.10", "--address", "lab-7"]
        self.assertEqual(utility.list_command("/bin/q", *scan), ["/bin/q", "--list", "--json"] + where)
        self.assertEqual(
            utility.run_command("/bin/q", "upgraded", ["a"], "new.mcs", *scan, image_sha256="AB" * 32),
            ["/bin/q", "--json"] + where + ["-s", "a", "--expect-sha256", "ab" * 32, "--", "new.mcs"],
        )
        self.assertNotIn("--expect-sha256", utility.run_command("/bin/q", "verified", ["a"], None, [], image_sha256="ab" * 32))

    def test_scan_options_that_contradict_each_other(self):
        cases = [
            (([], [], ["ethernet", "usb"]), "unknown usb"),
            ((["/dev/ttyS0"], [], ["ethernet"]), "serial_ports needs serial"),
            (([], ["203.0.113.10"], ["ftdi"]), "addresses needs ethernet"),
        ]
        for scan, said in cases:
            with self.subTest(said=said):
                self.assertIn(said, utility.scan_problem(*scan))
        self.assertIsNone(utility.scan_problem(["/dev/ttyS0"], ["203.0.113.10"], []))

    def test_silent_hosts_and_scans_refused(self):
        events = utility.parse_events(
            stream(
                START,
                {"event": "no-answer", "address": "203.0.113.99"},
                system("Ulix30001:203.0.113.10"),
                result(None, True, mode="list"),
            )
        )
        self.assertEqual(utility.silent_addresses(events), ["203.0.113.99"])
        self.assertIsNone(utility.scan_refusal(events))
        refused = utility.parse_events(
            stream(
                START,
                {"event": "error", "code": "bad-address", "lines": ["--address lab-9: the name does not resolve"]},
                result(None, False, mode="list", errors=["bad-address"]),
            )
        )
        self.assertEqual(utility.scan_refusal(refused), ("bad-address", "--address lab-9: the name does not resolve"))


class OutcomesTest(unittest.TestCase):
    def test_one_system_as_the_utility_writes_it_today(self):
        # Error events carry no port: with one system chosen they are its own.
        events = utility.parse_events(
            stream(
                START,
                system("Ulix30001:198.51.100.2"),
                {"event": "selected", "port": "Ulix30001:198.51.100.2", "serial": "Ulix30001"},
                {"event": "stage", "stage": "Started"},
                {"event": "error", "code": "crc-error", "lines": ["F/W Upgrade: CRC Error", "", "   - Please check"]},
                result("Ulix30001:198.51.100.2", False, ALL_STAGES[:6]),
            )
        )
        found = utility.outcomes(events, ["Ulix30001:198.51.100.2"])["Ulix30001:198.51.100.2"]
        self.assertEqual(found["result"]["stages"], ALL_STAGES[:6])
        self.assertEqual(found["errors"], [{"code": "crc-error", "lines": ["F/W Upgrade: CRC Error", "   - Please check"]}])

    def test_several_systems_in_one_run(self):
        a, b, c = "Ulix30001:198.51.100.2", "Ulix30002:198.51.100.66", "QelF0003"
        events = utility.parse_events(
            stream(
                START,
                system(a),
                system(b),
                system(c),
                {"event": "stage", "port": b, "stage": "Started"},
                {"event": "error", "port": b, "code": "crc-error", "lines": ["F/W Upgrade: CRC Error"]},
                {"event": "progress", "port": a, "bytes": 1, "total": 2, "rate": 0, "seconds_left": None},
                result(b, False, ALL_STAGES[:6], mode="upgrade"),
                result(a, True, ALL_STAGES),
                {"event": "summary", "ok": 1, "failed": 2},
            )
        )
        found = utility.outcomes(events, [a, b, c])
        self.assertTrue(found[a]["result"]["ok"])
        self.assertEqual(found[a]["errors"], [])
        self.assertEqual([e["code"] for e in found[b]["errors"]], ["crc-error"])
        # A chosen system the run never answered for is a failure of its own.
        self.assertIsNone(found[c]["result"])
        self.assertEqual([e["code"] for e in found[c]["errors"]], [utility.NO_RESULT])

    def test_an_error_of_the_whole_run_concerns_every_system_without_a_result(self):
        events = utility.parse_events(
            stream(
                START,
                {"event": "error", "code": "image-invalid", "lines": ["Line 7: bad checksum"]},
                result(None, False),
            )
        )
        found = utility.outcomes(events, ["a", "b"])
        for port in ("a", "b"):
            self.assertEqual([e["code"] for e in found[port]["errors"]], ["image-invalid"])
        # The same with one system: still its error.
        self.assertEqual([e["code"] for e in utility.outcomes(events, ["a"])["a"]["errors"]], ["image-invalid"])

    def test_a_run_cut_short_keeps_the_stages_it_reached(self):
        # The utility died in the middle of programming: no error, no result.
        a, b = "Ulix30001:198.51.100.2", "Ulix30002:198.51.100.66"
        cut = [START, system(a), system(b)] + [{"event": "stage", "port": a, "stage": s} for s in ALL_STAGES[:5]]
        found = utility.outcomes(utility.parse_events(stream(*cut)), [a, b])
        self.assertEqual(found[a]["stages"], ALL_STAGES[:5])
        self.assertEqual(found[b]["stages"], [])
        codes = [e["code"] for e in found[a]["errors"]]
        self.assertEqual(codes, [utility.NO_RESULT])
        self.assertTrue(utility.may_have_written({"ok": False, "stages": found[a]["stages"]}, codes))
        self.assertFalse(utility.may_have_written({"ok": False, "stages": found[b]["stages"]}, codes))
        # Today's single-system form: stages without a port are the one system's.
        single = utility.outcomes(utility.parse_events(stream(START, {"event": "stage", "stage": "Started"})), [a])
        self.assertEqual(single[a]["stages"], ["Started"])

    def test_a_utility_that_takes_only_one_system_leaves_the_others_without_result(self):
        # A utility that keeps only the last -s answers for one port only.
        events = utility.parse_events(stream(START, system("a"), system("b"), result("b", True, ALL_STAGES)))
        found = utility.outcomes(events, ["a", "b"])
        self.assertEqual([e["code"] for e in found["a"]["errors"]], [utility.NO_RESULT])
        self.assertEqual(found["b"]["errors"], [])


class DocumentationTest(unittest.TestCase):
    """The module's documented options are the ones it accepts."""

    def test_documented_options_match_the_accepted_ones(self):
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "ansible_collections", "qel"))
            os.symlink(COLLECTION, os.path.join(root, "ansible_collections", "qel", "firmware"))
            sys.path.insert(0, root)
            try:
                from ansible_collections.qel.firmware.plugins.modules import upgrade
            finally:
                sys.path.remove(root)
        options = yaml.safe_load(upgrade.DOCUMENTATION)["options"]
        self.assertEqual(set(options), set(upgrade.MODULE_OPTIONS))
        for name, accepted in upgrade.MODULE_OPTIONS.items():
            with self.subTest(option=name):
                doc = options[name]
                for key in ("type", "elements", "choices", "default"):
                    self.assertEqual(doc.get(key), accepted.get(key), key)
                self.assertEqual(doc.get("required", False), accepted.get("required", False))
        yaml.safe_load(upgrade.EXAMPLES)
        yaml.safe_load(upgrade.RETURN)


if __name__ == "__main__":
    unittest.main()
