# A fleet of managed hosts on this machine, for the rollout tests: each
# inventory host is local (ansible_connection=local) and has its own network
# namespace, joined by veth pairs to device namespaces where simulated Qel
# Systems (qel_sim --net) serve, one system per device namespace. The upgrade
# module reaches a host's systems through a wrapper that runs the real
# utility inside that host's namespace, with the host's own settings, log
# and history folders.
#
# Namespaces are named qela<pid>-<host>[-d<k>], so runs in separate
# processes never collide; those of a run that died (its pid gone) are
# removed when the next fleet is made. Everything this creates is removed by
# close(), which ends the simulated systems by their pids.

import glob
import json
import os
import shutil
import stat
import subprocess
import time

PREFIX = "qela"
REPORTS_PORT = 28244  # TCP, where a system takes reports
DISCOVERY_PORT = 28242  # UDP, where a system answers discovery


def ip(*args):
    subprocess.run(["ip"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def remove_stale_namespaces():
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith(PREFIX):
            continue
        pid = name[len(PREFIX) :].split("-", 1)[0]
        if pid.isdigit() and not os.path.exists("/proc/" + pid):
            subprocess.run(["ip", "netns", "delete", name], stderr=subprocess.DEVNULL)


def bound_ports(pid, kind):
    """Local ports of the sockets in pid's network namespace (kind: tcp listening, udp bound)."""
    ports = set()
    try:
        with open("/proc/%d/net/%s" % (pid, kind)) as table:
            next(table)
            for row in table:
                fields = row.split()
                port = int(fields[1].split(":")[1], 16)
                if kind == "udp" or fields[3] == "0A":
                    ports.add(port)
    except (OSError, StopIteration):
        pass
    return ports


class Sim:
    """One simulated system, started in its device namespace."""

    def __init__(self, namespace, argv, log_path):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            self.process = subprocess.Popen(
                ["ip", "netns", "exec", namespace] + argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log
            )
        # ip netns exec becomes the simulator itself, so the pid is the
        # simulator's and its /proc/<pid>/net is the device namespace's.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                break
            if REPORTS_PORT in bound_ports(self.process.pid, "tcp") and DISCOVERY_PORT in bound_ports(
                self.process.pid, "udp"
            ):
                return
            time.sleep(0.02)
        self.stop()
        with open(log_path) as log:
            raise RuntimeError("qel_sim did not start: " + log.read())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Host:
    """One managed host: its namespace, folders, wrapper and systems."""

    def __init__(self, fleet, name, links):
        self.name = name
        self.namespace = "%s%d-%s" % (PREFIX, os.getpid(), name)
        self.folder = os.path.join(fleet.root, "hosts", name)
        self.links = links
        self.sims = {}
        for sub in ("home", "data", "state", "tmp"):
            os.makedirs(os.path.join(self.folder, sub), mode=0o700)
        ip("netns", "add", self.namespace)
        fleet.namespaces.append(self.namespace)
        ip("-n", self.namespace, "link", "set", "lo", "up")
        for k in range(links):
            device = "%s-d%d" % (self.namespace, k)
            ip("netns", "add", device)
            fleet.namespaces.append(device)
            ip("-n", device, "link", "set", "lo", "up")
            ip("-n", self.namespace, "link", "add", "h%d" % k, "type", "veth", "peer", "name", "eth0", "netns", device)
            ip("-n", self.namespace, "addr", "add", "198.51.100.%d/26" % (k * 64 + 1), "brd", "+", "dev", "h%d" % k)
            ip("-n", device, "addr", "add", "%s/26" % self.address(k), "brd", "+", "dev", "eth0")
            ip("-n", self.namespace, "link", "set", "h%d" % k, "up")
            ip("-n", device, "link", "set", "eth0", "up")
        self.executable = os.path.join(self.folder, "qel_fw_upgrade")
        with open(self.executable, "w") as wrapper:
            wrapper.write(
                "#!/bin/sh\n"
                "# qel_fw_upgrade as host %s runs it: inside its network namespace, with its own folders.\n"
                "exec ip netns exec %s env HOME=%s XDG_DATA_HOME=%s XDG_STATE_HOME=%s TMPDIR=%s TZ=UTC %s \"$@\"\n"
                % (
                    name,
                    self.namespace,
                    self.path("home"),
                    self.path("data"),
                    self.path("state"),
                    self.path("tmp"),
                    fleet.utility,
                )
            )
        os.chmod(self.executable, stat.S_IRWXU)
        self.fleet = fleet

    def path(self, name):
        return os.path.join(self.folder, name)

    @staticmethod
    def address(link):
        return "198.51.100.%d" % (link * 64 + 2)

    def serial(self, link):
        return "Qel%s%d" % (self.name.capitalize(), link)

    def port(self, link):
        return "%s:%s" % (self.serial(link), self.address(link))

    def flash(self, link):
        return self.path("flash%d.bin" % link)

    def history(self):
        return self.path("state/qel_fw_upgrade/history.jsonl")

    def start(self, link, options=()):
        """(Re)starts the system on `link`; its flash dump is removed first."""
        self.stop(link)
        if os.path.exists(self.flash(link)):
            os.remove(self.flash(link))
        argv = [
            self.fleet.sim,
            "--net",
            self.address(link),
            "--serial",
            self.serial(link),
            "--firmware",
            self.fleet.image,
            "--flash-dump",
            self.flash(link),
            "--phase-ms",
            "0",
            "--program-rate",
            "0",
        ] + list(options)
        self.sims[link] = Sim("%s-d%d" % (self.namespace, link), argv, self.path("sim%d.log" % link))

    def stop(self, link):
        sim = self.sims.pop(link, None)
        if sim is not None:
            sim.stop()


class Fleet:
    def __init__(self, root, build, hosts, image):
        """`hosts` maps host names to their number of systems."""
        self.root = root
        self.utility = os.path.join(build, "app", "qel_fw_upgrade")
        self.sim = os.path.join(build, "sim", "qel_sim")
        self.image = image
        self.namespaces = []
        self.hosts = {}
        remove_stale_namespaces()
        try:
            for name, links in hosts.items():
                self.hosts[name] = Host(self, name, links)
        except BaseException:
            self.close()
            raise

    def close(self):
        for host in self.hosts.values():
            for link in list(host.sims):
                host.stop(link)
        for namespace in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "delete", namespace], stderr=subprocess.DEVNULL)
        self.namespaces = []


class Ansible:
    """ansible-playbook with a configuration of the test's own, offline."""

    def __init__(self, root, collection, fleet, group_vars):
        self.root = root
        collections = os.path.join(root, "collections")
        self.reports = os.path.join(root, "reports")
        with open(os.path.join(root, "ansible.cfg"), "w") as cfg:
            cfg.write(
                "[defaults]\n"
                "inventory = %s\n"
                "collections_path = %s\n"
                "collections_scan_sys_path = False\n"
                "local_tmp = %s\n"
                "remote_tmp = %s\n"
                "interpreter_python = /usr/bin/python3\n"
                "forks = 8\n"
                "retry_files_enabled = False\n"
                "nocows = True\n"
                % (
                    os.path.join(root, "inventory.ini"),
                    collections,
                    os.path.join(root, "ansible-local"),
                    os.path.join(root, "ansible-remote"),
                )
            )
        with open(os.path.join(root, "inventory.ini"), "w") as inventory:
            inventory.write("[qel_hosts]\n")
            for host in fleet.hosts.values():
                inventory.write("%s ansible_connection=local qel_firmware_executable=%s\n" % (host.name, host.executable))
            inventory.write("\n[qel_hosts:vars]\n")
            for key, value in group_vars.items():
                inventory.write("%s=%s\n" % (key, json.dumps(value)))
        self.env = dict(os.environ)
        for key in list(self.env):
            if key.startswith("ANSIBLE_"):
                del self.env[key]
        self.env.update(
            {
                "ANSIBLE_CONFIG": os.path.join(root, "ansible.cfg"),
                "HOME": os.path.join(root, "home"),
                "ANSIBLE_FORCE_COLOR": "0",
                "PYTHONDONTWRITEBYTECODE": "1",
            }
        )
        os.makedirs(self.env["HOME"], exist_ok=True)
        # Installed as the README says: built, then installed from the file.
        dist = os.path.join(root, "dist")
        quiet = dict(cwd=root, env=self.env, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        subprocess.run(["ansible-galaxy", "collection", "build", collection, "--output-path", dist], **quiet)
        (archive,) = glob.glob(os.path.join(dist, "qel-firmware-*.tar.gz"))
        subprocess.run(["ansible-galaxy", "collection", "install", archive, "-p", collections], **quiet)

    def rollout(self, check=False, **variables):
        """Runs the collection's rollout playbook; returns (status, output, reports by host)."""
        if os.path.isdir(self.reports):
            shutil.rmtree(self.reports)
        os.makedirs(self.reports)
        variables.setdefault("qel_firmware_report_dir", self.reports)
        argv = ["ansible-playbook", "qel.firmware.rollout", "-e", json.dumps(variables)]
        if check:
            argv.append("--check")
        run = subprocess.run(
            argv, cwd=self.root, env=self.env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300
        )
        reports = {}
        for name in os.listdir(self.reports):
            with open(os.path.join(self.reports, name)) as report:
                reports[name[: -len(".json")]] = json.load(report)
        return run.returncode, run.stdout + run.stderr, reports
