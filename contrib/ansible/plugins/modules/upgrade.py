#!/usr/bin/python
# -*- coding: utf-8 -*-
# Runs qel_fw_upgrade on the managed host and returns one outcome per
# chosen Qel System. The utility's JSON interface, the choice of systems
# and the reading of a run's events live in module_utils/qel_utility.py;
# this file holds the module's options, its two steps (list, then run) and
# the shape of what it returns.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: upgrade
short_description: Upgrade, verify or query the controller firmware of Qel Systems
version_added: "1.0.0"
description:
  - Runs C(qel_fw_upgrade --json) on the managed host and returns one outcome
    per chosen Qel System.
  - First lists the systems the host reaches (C(qel_fw_upgrade --list --json),
    which touches none of them), chooses among them with C(systems), leaves out
    the systems whose controller already reports C(expected_version), and then
    runs every remaining system in one run of the utility.
  - Every chosen system's outcome is returned, also when some of them failed.
  - The utility finds Ethernet systems by broadcasting on every network
    interface of the managed host; run it only where that is welcome, or name
    the hosts to ask with C(addresses), which broadcasts nothing, or keep the
    scan off the network with C(transports).
options:
  image:
    description:
      - Path of the C(.MCS) firmware image on the managed host.
      - Required when C(state=upgraded). The utility checks the whole image
        before it touches any system.
    type: path
  systems:
    description:
      - The systems to act on, each by its port name (for example
        C(Ulix30001:192.0.2.2)) or its serial number (the port name's text
        before its first colon), or the single word C(all) for every system
        found.
      - A port name given whole takes that port only. A serial number that
        more than one port carries, and a text that matches nothing, fail for
        that text.
      - One unit reached over two ports (its USB bridge and Ethernet) is never
        run twice at once; name one of its ports.
    type: list
    elements: str
    required: true
  state:
    description:
      - C(upgraded) programs C(image) into every chosen controller;
        C(verified) has each controller check the image it already holds;
        C(queried) only reads each system's identity.
    type: str
    choices: [upgraded, verified, queried]
    default: upgraded
  image_sha256:
    description:
      - The SHA-256 of C(image) (64 hexadecimal digits, as C(sha256sum) prints
        it). The utility refuses an image with another digest before it touches
        any system, and every chosen system fails with
        C(image-sha256-mismatch).
      - Only with C(state=upgraded).
    type: str
  addresses:
    description:
      - Hosts (IPv4 addresses or names) to ask for Ethernet systems by unicast
        instead of broadcasting; nothing is broadcast then. Reaches systems
        behind a router.
      - A host that does not answer fails with C(no-answer), so that nothing
        named is skipped without a word.
    type: list
    elements: str
    default: []
  transports:
    description:
      - Scan only these transports; all of them when empty.
      - C(serial_ports) needs C(serial) among them, and C(addresses) needs
        C(ethernet).
    type: list
    elements: str
    choices: [ethernet, ftdi, superspeed, serial]
    default: []
  expected_version:
    description:
      - The controller firmware version the image holds, as the utility
        prints it (C(MAJOR.MINOR.REVISION)).
      - With C(state=upgraded), systems whose controller already reports this
        version are skipped. With the other states every system is still run,
        and each outcome says whether its controller reports this version.
    type: str
  serial_ports:
    description:
      - Serial ports (for example C(/dev/ttyUSB0)) on which to look for systems
        over RS-422 as well. Without them no serial port is opened.
    type: list
    elements: path
    default: []
  executable:
    description:
      - The utility to run, as a path or a name looked up on the managed host's
        C(PATH).
    type: str
    default: qel_fw_upgrade
notes:
  - Check mode runs only the list, and says which systems would be upgraded;
    nothing is written to any device.
  - The utility bounds its own waits (a run that makes no progress for 30 s, or
    2 minutes while the controller erases or verifies, ends with C(timed-out));
    the task keyword C(timeout) adds a bound of your own.
  - After a successful upgrade the controller runs its old firmware until its
    power is cycled, so it may still report its old version.
author:
  - qel_fw_upgrade developers
"""

EXAMPLES = r"""
- name: Upgrade every Qel System of the host that is not yet at 3.2.0
  qel.firmware.upgrade:
    image: /srv/firmware/controller-3.2.0.mcs
    systems: all
    expected_version: 3.2.0
  register: qel_upgrade

- name: Verify two systems, one named by serial number, one by port name
  qel.firmware.upgrade:
    systems:
      - Ulix30001
      - Ulix30002:192.0.2.2
    state: verified

- name: Upgrade the system behind a router, and only with the image meant
  qel.firmware.upgrade:
    image: /srv/firmware/controller-3.2.0.mcs
    image_sha256: "{{ lookup('file', 'controller-3.2.0.mcs.sha256') }}"
    systems:
      - Ulix30001
    transports: [ethernet]
    addresses:
      - 203.0.113.10

- name: List what a host reaches, including a system on an RS-422 line
  qel.firmware.upgrade:
    systems: all
    state: queried
    serial_ports:
      - /dev/ttyUSB0
"""

RETURN = r"""
systems:
  description:
    - One outcome per chosen system in scan order, then one per C(systems)
      text that chose none or several.
  returned: always
  type: list
  elements: dict
  contains:
    requested:
      description: The C(systems) text that chose this system.
      type: str
    port:
      description: The system's port name; null for a text that chose no single system.
      type: str
    serial:
      description: The serial number the port name starts with.
      type: str
    transport:
      description: The transport (C(CM_ETH), C(CM_USBLITE), C(CM_USBSS), C(CM_SERIAL)).
      type: str
    action:
      description:
        - What was done, or in check mode would be done, to the system.
        - C(upgrade), C(verify), C(query); C(skip) for a controller already at
          C(expected_version); C(none) when the system was refused.
      type: str
    ran:
      description: True when the utility ran the action on this system and reported its result.
      type: bool
    ok:
      description: False when the system failed or was refused.
      type: bool
    written:
      description:
        - True when the run may have changed the controller's flash (it went
          as far as erasing), even when it then failed.
      type: bool
    controller_version_before:
      description: The controller's firmware version before the run; null when unknown.
      type: str
    controller_version_after:
      description:
        - The version read again after a successful upgrade; for a skipped
          system, the version the list read. Null otherwise.
      type: str
    at_expected_version:
      description: Whether the controller reported C(expected_version) before the run (only with C(expected_version)).
      type: bool
    error_code:
      description:
        - The first error's code, as the utility names it (for example
          C(crc-error), C(connection-lost), C(image-sha256-mismatch)), or
          C(no-match), C(ambiguous), C(same-unit), C(no-result) from this
          module, or C(no-answer) for a host of C(addresses) that did not
          answer; null without error.
      type: str
    error:
      description: The error's text lines, joined by new lines; empty without error.
      type: str
    errors:
      description: Every error reported for the system, each with C(code) and C(lines).
      type: list
      elements: dict
    stages:
      description: The stages the controller reported, in order.
      type: list
      elements: str
    duration:
      description: Seconds of the run, as the utility measured it.
      type: float
would_upgrade:
  description:
    - The port names chosen for an upgrade, before it ran (in check mode, those
      that would be upgraded).
  returned: always
  type: list
  elements: str
found:
  description: Every system the list found on the host, chosen or not.
  returned: always
  type: list
  elements: dict
image:
  description: The image as the utility read and checked it (path, size, sha256); null when no upgrade ran.
  returned: always
  type: dict
utility_version:
  description: The utility's version.
  returned: always
  type: str
commands:
  description: The command lines the module ran, in order.
  returned: always
  type: list
  elements: list
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qel.firmware.plugins.module_utils import qel_utility as utility

MODULE_OPTIONS = dict(
    image=dict(type="path"),
    systems=dict(type="list", elements="str", required=True),
    state=dict(type="str", choices=list(utility.STATES), default="upgraded"),
    expected_version=dict(type="str"),
    serial_ports=dict(type="list", elements="path", default=[]),
    image_sha256=dict(type="str"),
    addresses=dict(type="list", elements="str", default=[]),
    transports=dict(type="list", elements="str", choices=list(utility.TRANSPORTS), default=[]),
    executable=dict(type="str", default="qel_fw_upgrade"),
)


def run_utility(module, argv):
    """Runs the utility; returns (events, standard error, problem).

    `problem` says why the output cannot be read (None when it can); the
    events are then empty.
    """
    rc, stdout, stderr = module.run_command(argv, environ_update={"LC_ALL": "C.UTF-8"})
    try:
        events = utility.parse_events(stdout)
    except utility.UtilityOutputError as error:
        return [], stderr, "%s is not the Qel firmware utility, or it failed (status %d): %s" % (argv[0], rc, error)
    problem = utility.schema_problem(events)
    if problem is not None:
        return [], stderr, "%s (status %d)" % (problem, rc)
    return events, stderr, None


def entry_of(system, requested):
    return {
        "requested": requested,
        "port": system["port"],
        "serial": system["serial"],
        "transport": system["transport"],
        "action": "none",
        "ran": False,
        "ok": True,
        "written": False,
        "controller_version_before": system["controller_version"],
        "controller_version_after": None,
        "error_code": None,
        "error": "",
        "errors": [],
        "stages": [],
        "duration": None,
    }


def unmatched_entry(requested):
    """The outcome of a systems text that chose no single system."""
    return entry_of({"port": None, "serial": None, "transport": None, "controller_version": None}, requested)


def refuse(entry, code, message):
    entry.update(
        {"action": "none", "ok": False, "error_code": code, "error": message, "errors": [{"code": code, "lines": [message]}]}
    )


def apply_outcome(entry, outcome):
    result = outcome["result"]
    errors = outcome["errors"]
    codes = [error["code"] for error in errors]
    entry["ran"] = result is not None
    entry["errors"] = errors
    if errors:
        entry["error_code"] = errors[0]["code"]
        entry["error"] = "\n".join(line for error in errors for line in error["lines"])
    if result is None:
        # Cut short before its result: the stages it reported say how far it went.
        entry["ok"] = False
        entry["stages"] = outcome.get("stages") or []
        cut_short = {"ok": False, "stages": entry["stages"], "interrupted": False}
        entry["written"] = entry["written"] or (
            entry["action"] == "upgrade" and utility.may_have_written(cut_short, codes)
        )
        return
    entry["ok"] = result.get("ok") is True and not errors
    entry["stages"] = result.get("stages") or []
    entry["duration"] = result.get("duration")
    entry["controller_version_before"] = result.get("controller_version_before") or entry["controller_version_before"]
    entry["controller_version_after"] = result.get("controller_version_after")
    entry["written"] = entry["action"] == "upgrade" and utility.may_have_written(result, codes)


def summary(entries, check_mode):
    counts = {}
    failed = []
    for entry in entries:
        if not entry["ok"]:
            failed.append("%s: %s" % (entry["port"] or entry["requested"], entry["error_code"]))
            continue
        word = {"upgrade": "upgraded", "verify": "verified", "query": "queried", "skip": "skipped"}.get(
            entry["action"], entry["action"]
        )
        if check_mode and entry["action"] != "skip":
            word = "to be " + word
        counts[word] = counts.get(word, 0) + 1
    parts = ["%d %s" % (count, word) for word, count in sorted(counts.items())]
    if failed:
        parts.append("%d failed (%s)" % (len(failed), "; ".join(failed)))
    return "Qel Systems: " + (", ".join(parts) if parts else "none chosen")


def main():
    module = AnsibleModule(
        argument_spec=MODULE_OPTIONS,
        required_if=[("state", "upgraded", ("image",))],
        supports_check_mode=True,
    )
    params = module.params
    texts = params["systems"]
    if not texts:
        module.fail_json(msg="systems is empty: name the systems, or give all")
    if utility.ALL in texts and len(texts) > 1:
        module.fail_json(msg="systems: all stands alone")
    state = params["state"]
    expected = params["expected_version"]
    executable = params["executable"]
    digest = params["image_sha256"]
    if digest is not None and (len(digest) != 64 or not all(c in "0123456789abcdefABCDEF" for c in digest)):
        module.fail_json(msg="image_sha256: a SHA-256 is 64 hexadecimal digits")
    if digest is not None and state != "upgraded":
        module.fail_json(msg="image_sha256 checks the image of an upgrade (state=upgraded)")
    scan = (params["serial_ports"], params["addresses"], params["transports"])
    problem = utility.scan_problem(*scan)
    if problem is not None:
        module.fail_json(msg=problem)
    if "/" not in executable:
        executable = module.get_bin_path(executable, required=True)
    elif not os.access(executable, os.X_OK):
        module.fail_json(msg="%s is not an executable file" % executable)

    commands = []
    argv = utility.list_command(executable, *scan)
    commands.append(argv)
    events, list_stderr, problem = run_utility(module, argv)
    if problem is not None:
        module.fail_json(msg=problem, stderr=list_stderr, commands=commands)
    refused = utility.scan_refusal(events)
    if refused is not None:
        module.fail_json(msg="%s: %s" % refused, stderr=list_stderr, commands=commands)
    start = utility.start_event(events)
    found = utility.found_systems(events)
    chosen, refusals = utility.resolve(texts, found)
    by_port = dict((system["port"], system) for system in found)

    entries = []
    for port, requested in chosen.items():
        entry = entry_of(by_port[port], requested)
        reported = by_port[port]["controller_version"]
        if expected:
            entry["at_expected_version"] = utility.same_version(reported, expected)
        if state == "upgraded" and expected and entry["at_expected_version"]:
            entry["action"] = "skip"
            entry["controller_version_after"] = reported
        else:
            entry["action"] = utility.ACTION_OF_STATE[state]
        entries.append(entry)
    to_run = [entry for entry in entries if entry["action"] != "skip"]
    twice = utility.same_unit([entry["port"] for entry in to_run], found)
    for entry in to_run:
        if entry["port"] in twice:
            refuse(
                entry,
                utility.SAME_UNIT,
                "Serial number %s is seen on several chosen ports; name one of them." % entry["serial"],
            )
    for refusal in refusals:
        entry = unmatched_entry(refusal["text"])
        refuse(entry, refusal["code"], refusal["message"])
        entries.append(entry)
    for address in utility.silent_addresses(events):
        entry = unmatched_entry(address)
        refuse(entry, utility.NO_ANSWER, "No Qel System answered at %s." % address)
        entries.append(entry)
    if not found and utility.wants_all(texts):
        entry = unmatched_entry(utility.ALL)
        refuse(entry, "no-system", "No Qel System was found on this host.")
        entries.append(entry)

    runnable = [entry for entry in entries if entry["ok"] and entry["action"] not in ("skip", "none")]
    upgrades = [entry["port"] for entry in runnable if entry["action"] == "upgrade"]
    image = None
    run_stderr = ""
    if runnable and not module.check_mode:
        ports = [entry["port"] for entry in runnable]
        argv = utility.run_command(executable, state, ports, params["image"], *scan, image_sha256=digest)
        commands.append(argv)
        run_events, run_stderr, problem = run_utility(module, argv)
        for result in run_events:
            if result["event"] == "result" and result.get("image"):
                image = result["image"]
                break
        outcomes = utility.outcomes(run_events, ports)
        for entry in runnable:
            outcome = outcomes[entry["port"]]
            if problem is not None:
                # What the systems went through is unknown: the run may have written.
                outcome = {"result": None, "errors": [{"code": utility.NO_RESULT, "lines": [problem]}]}
                entry["written"] = entry["action"] == "upgrade"
            apply_outcome(entry, outcome)

    if module.check_mode and state == "upgraded" and params["image"] and not os.path.exists(params["image"]):
        module.warn("The image %s is not on this host (yet)." % params["image"])

    response = dict(
        changed=any(entry["written"] for entry in entries) or (module.check_mode and bool(upgrades)),
        systems=entries,
        would_upgrade=upgrades,
        found=found,
        image=image,
        utility_version=start.get("version"),
        commands=commands,
        msg=summary(entries, module.check_mode),
    )
    if not all(entry["ok"] for entry in entries):
        response["stderr"] = "\n".join(text for text in (list_stderr, run_stderr) if text)
        module.fail_json(**response)
    module.exit_json(**response)


if __name__ == "__main__":
    main()
