# -*- coding: utf-8 -*-
# The qel_fw_upgrade utility as the upgrade module drives it: the command
# lines it runs, the JSON Lines it reads back, how the module's `systems`
# texts choose among the systems a list found, and how one run's events
# become one outcome per system.
#
# Plain Python with no Ansible import, so that it can be tested on its own.
# Nothing here runs a process: the module runs the commands built here and
# hands their standard output back. Failures show as values (an error code
# in an outcome, a refusal), never as exceptions, except for output that is
# not the utility's JSON at all (UtilityOutputError).

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re

# The "start" event's schema this module reads. A utility with a higher
# schema may have changed what the members mean.
SCHEMA = 1

ALL = "all"

STATES = ("upgraded", "verified", "queried")
ACTION_OF_STATE = {"upgraded": "upgrade", "verified": "verify", "queried": "query"}

# Codes of the module's own, for what it refuses before the utility runs or
# what the utility left unanswered; the utility's codes pass through as they
# are.
NO_MATCH = "no-match"
AMBIGUOUS = "ambiguous"
SAME_UNIT = "same-unit"
NO_RESULT = "no-result"
# The utility's code for a host named with --address that never answered.
NO_ANSWER = "no-answer"

TRANSPORTS = ("ethernet", "ftdi", "superspeed", "serial")
# Errors of a list run that say the scan asked for cannot be made: the
# options themselves are wrong, not the systems.
_SCAN_REFUSALS = ("command-line", "bad-address", "bad-interface")

# The stages after which the controller's flash may hold something other
# than what it held before the run: it erases once it has entered upgrade
# mode.
_FLASH_STAGES = ("Entered Upgrade Mode", "Erase OK", "Program OK", "Verify OK")
# Ends of a run where the host lost sight of a controller that had begun:
# it may have gone on to erase without the host seeing the stage.
_UNCERTAIN_CODES = ("timed-out", "connection-lost", "interrupted", "run-fault", NO_RESULT)


class UtilityOutputError(Exception):
    """Standard output that is not the utility's JSON Lines."""


def scan_arguments(serial_ports, addresses=(), transports=()):
    """The utility's options that say where it looks for systems."""
    argv = []
    if transports:
        argv += ["--transport", ",".join(transports)]
    for port in serial_ports:
        argv += ["--serial-port", port]
    for address in addresses:
        argv += ["--address", address]
    return argv


def scan_problem(serial_ports, addresses=(), transports=()):
    """Why these scan options contradict each other, or None."""
    unknown = [name for name in transports if name not in TRANSPORTS]
    if unknown:
        return "transports: unknown %s (choose among %s)" % (", ".join(unknown), ", ".join(TRANSPORTS))
    if transports and serial_ports and "serial" not in transports:
        return "serial_ports needs serial among the transports"
    if transports and addresses and "ethernet" not in transports:
        return "addresses needs ethernet among the transports"
    return None


def list_command(executable, serial_ports, addresses=(), transports=()):
    """The command that lists the systems without touching them."""
    return [executable, "--list", "--json"] + scan_arguments(serial_ports, addresses, transports)


def silent_addresses(events):
    """The hosts named with --address that did not answer, in order."""
    return [event["address"] for event in events if event["event"] == NO_ANSWER and isinstance(event.get("address"), str)]


def scan_refusal(events):
    """The error that kept a list run from scanning at all, as (code, text), or None."""
    for event in events:
        if event["event"] == "error" and event.get("code") in _SCAN_REFUSALS:
            return event["code"], "\n".join(line for line in event.get("lines") or [] if line)
    return None


def parse_events(stdout):
    """The JSON objects on `stdout`, one per line, in order.

    Blank lines are skipped. A line that is not a JSON object raises
    UtilityOutputError: the utility writes nothing else in JSON mode, so
    such a line means the executable is something else.
    """
    events = []
    for number, line in enumerate(stdout.splitlines(), start=1):
        if not line.strip():
            continue
        try:
            event = json.loads(line)
        except ValueError:
            raise UtilityOutputError("line %d of the utility's output is not JSON: %r" % (number, line[:200]))
        if not isinstance(event, dict) or not isinstance(event.get("event"), str):
            raise UtilityOutputError("line %d of the utility's output is not an event: %r" % (number, line[:200]))
        events.append(event)
    return events


def start_event(events):
    """The "start" event, or None."""
    for event in events:
        if event["event"] == "start":
            return event
    return None


def schema_problem(events):
    """Why these events cannot be read, or None when they can."""
    start = start_event(events)
    if start is None:
        return "the utility's output has no start event"
    schema = start.get("schema")
    if not isinstance(schema, int) or schema > SCHEMA:
        return "the utility writes JSON schema %r; this module reads schema %d" % (schema, SCHEMA)
    return None


def found_systems(events):
    """The systems a run found, in scan order, as flat dictionaries."""
    systems = []
    for event in events:
        if event["event"] != "system" or not isinstance(event.get("port"), str):
            continue
        controller = event.get("controller") or {}
        synthesiser = event.get("synthesiser") or {}
        systems.append(
            {
                "port": event["port"],
                "serial": event.get("serial") if isinstance(event.get("serial"), str) else serial_of(event["port"]),
                "transport": event.get("transport"),
                "controller_model": controller.get("model"),
                "controller_version": controller.get("version") if controller.get("valid", True) else None,
                "synthesiser_model": synthesiser.get("model"),
            }
        )
    return systems


def serial_of(port):
    """The serial number a port name starts with (the text before its first colon)."""
    return port.split(":", 1)[0]


def wants_all(texts):
    return len(texts) == 1 and texts[0] == ALL


def resolve(texts, systems):
    """Chooses systems by their port names or serial numbers.

    Returns (chosen, refusals): `chosen` maps each chosen port name to the
    text that chose it, in scan order; `refusals` lists a dictionary (text,
    code, message) for every text that chose no system or more than one.
    A text equal to a port name takes that port only, even where it is also
    another port's serial number (a unit seen over its FTDI bridge and over
    Ethernet); otherwise it takes the ports whose serial number it equals.
    ["all"] takes every system found.
    """
    ports = [system["port"] for system in systems]
    if wants_all(texts):
        return dict((port, ALL) for port in ports), []
    chosen = {}
    refusals = []
    for text in texts:
        named = [port for port in ports if port == text] if text else []
        if not named and text:
            named = [system["port"] for system in systems if system["serial"] == text]
        if len(named) == 1:
            chosen.setdefault(named[0], text)
        elif not named:
            refusals.append(
                {"text": text, "code": NO_MATCH, "message": 'No Qel System has the port name or serial number "%s".' % text}
            )
        else:
            refusals.append(
                {
                    "text": text,
                    "code": AMBIGUOUS,
                    "message": '%d Qel Systems have the port name or serial number "%s" (%s); name one by its port name.'
                    % (len(named), text, ", ".join(named)),
                }
            )
    order = dict((port, k) for k, port in enumerate(ports))
    return dict(sorted(chosen.items(), key=lambda item: order[item[0]])), refusals


def same_unit(ports, systems):
    """The ports among `ports` that share their serial number with another of them.

    One unit can be reached over several transports (its FTDI bridge and
    Ethernet); running it twice at once, over two connections, would have
    two hosts stream into one flash.
    """
    serial = dict((system["port"], system["serial"]) for system in systems)
    counts = {}
    for port in ports:
        counts[serial[port]] = counts.get(serial[port], 0) + 1
    return set(port for port in ports if counts[serial[port]] > 1)


_VERSION = re.compile(r"^\s*v?(\d+(?:\.\d+)*)\s*$")


def same_version(reported, expected):
    """True when the controller's `reported` version is `expected`.

    Numeric parts are compared as numbers ("3.01" is "3.1.0"); texts that are
    not dotted numbers are compared as they stand. An unknown version never
    matches.
    """
    if not reported or not expected:
        return False
    a, b = _VERSION.match(str(reported)), _VERSION.match(str(expected))
    if not a or not b:
        return str(reported).strip() == str(expected).strip()
    x = [int(part) for part in a.group(1).split(".")]
    y = [int(part) for part in b.group(1).split(".")]
    width = max(len(x), len(y))
    return x + [0] * (width - len(x)) == y + [0] * (width - len(y))


def may_have_written(result, codes):
    """True when an upgrade run may have changed the controller's flash.

    `result` is the system's "result" event (None when there was none) and
    `codes` the error codes reported for it.
    """
    if result is None:
        return False
    if result.get("ok") is True:
        return True
    stages = result.get("stages") or []
    if any(stage in _FLASH_STAGES for stage in stages):
        return True
    return bool(stages or result.get("interrupted")) and any(code in _UNCERTAIN_CODES for code in codes)


# ---------------------------------------------------------------------------
# Several systems in one run. This is the only code that relies on the
# utility taking -s more than once and running every chosen system at the
# same time: one "result" event per chosen system, and "port" members on the
# events that belong to one system.
# ---------------------------------------------------------------------------


def run_command(executable, state, ports, image, serial_ports, addresses=(), transports=(), image_sha256=None):
    """The command that runs `state` on every port in `ports` in one process.

    With `image_sha256` the utility refuses an image whose digest differs,
    before it touches any system.
    """
    argv = [executable, "--json"] + scan_arguments(serial_ports, addresses, transports)
    for port in ports:
        argv += ["-s", port]
    if state == "queried":
        argv.append("--query")
    elif state == "verified":
        argv.append("--verify")
    else:
        if image_sha256:
            argv += ["--expect-sha256", image_sha256.lower()]
        argv += ["--", image]
    return argv


def outcomes(events, ports):
    """One outcome per port in `ports`, from the events of the run that chose them.

    Each is a dictionary: result (the port's "result" event, or None),
    errors (the "error" events that concern it, each {code, lines}) and
    stages (from its "stage" events, for a run cut short before its
    result). An error or stage event without a port concerns the run, and
    so every chosen system, unless the run chose one system only. A port
    without a result of its own (the run ended before it, or the utility
    took only one -s) gets the run's errors, or a NO_RESULT error when there
    were none. Events of kinds not known here are ignored.
    """
    wanted = set(ports)
    results = {}
    errors = dict((port, []) for port in ports)
    stages = dict((port, []) for port in ports)
    run_errors = []
    for event in events:
        kind = event["event"]
        port = event.get("port")
        if port is None and len(ports) == 1:
            port = ports[0]
        if kind == "result":
            if port in wanted and port not in results and event.get("port") is not None:
                results[port] = event
        elif kind == "stage":
            if port in wanted and isinstance(event.get("stage"), str):
                stages[port].append(event["stage"])
        elif kind == "error":
            error = {"code": event.get("code"), "lines": [line for line in event.get("lines") or [] if line]}
            if port in wanted:
                errors[port].append(error)
            else:
                run_errors.append(error)
    found = {}
    for port in ports:
        result = results.get(port)
        port_errors = list(errors[port])
        if result is None:
            port_errors += run_errors
            if not port_errors:
                port_errors.append(
                    {"code": NO_RESULT, "lines": ["The utility ended without a result for this system."]}
                )
        found[port] = {"result": result, "errors": port_errors, "stages": stages[port]}
    return found
