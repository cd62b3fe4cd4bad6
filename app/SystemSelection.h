// Which of the found systems the command line takes without asking: the
// ones named with -s, or every one (--all).
//
// A name means a system when it equals, byte for byte, the system's port name
// or the serial number the port name starts with (its text before the first
// colon, or all of it); when it equals some port name exactly, it means only
// the systems of that port name. An empty name means no system, so that an unset
// variable in a script cannot pick a unit that reported no serial number.
//
// One unit, several port names. A unit whose discovery answer arrived twice
// (reached through two interfaces of the host) is listed twice, the second
// time with the scan's "-N" suffix; both records name the same serial number
// at the same Ethernet address, and the choice takes them as the one unit
// they are, by the first. Port names with one serial number at different
// places may be one unit reached twice (over USB and over Ethernet): -s
// refuses to take two of them, --all takes the first and says which it left
// out. Systems with different serial numbers at one Ethernet address may
// share one controller: the first taken runs, each further one is taken but
// refused with its reason, so that two runs never reach one flash at once.
//
// Called on the main thread after the scan; no state, no locks.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/Reporter.h"

// The serial number part of a port name.
std::string_view SerialNumberOf(std::string_view port_name);

// The address an Ethernet port name ends with ("1234:192.0.2.7-1" gives
// "192.0.2.7"): the text after its last colon, without the scan's "-N".
std::string EthernetAddressOf(std::string_view port_name);

// Indexes (into `port_names`, ascending) of every system that `name` means.
std::vector<std::size_t> SystemsNamed(const std::vector<std::string>& port_names, std::string_view name);

// A found system as the choice sees it.
struct ListedSystem {
    std::string port;     // its port name, as listed
    std::string address;  // EthernetAddressOf(port) when reached over Ethernet; empty otherwise
};

// One system taken: its index in the list, and, when it must not run beside
// another taken before it, the line that says why.
struct SystemPick {
    std::size_t index = 0;
    std::string refusal;  // empty: it runs
};

struct SystemChoice {
    // In the order named (-s) or listed (--all), each unit once; empty
    // after an error.
    std::vector<SystemPick> picks;
    // Why nothing is taken: "no-match", "ambiguous" or "same-unit".
    std::optional<ErrorReport> error;
    // One line per system --all left out.
    std::vector<std::string> warnings;
};

// -s, given once or more: every name must mean exactly one unit.
SystemChoice ChooseNamedSystems(const std::vector<ListedSystem>& systems, const std::vector<std::string>& names);
// --all: every unit found, one port name per serial number.
SystemChoice ChooseAllSystems(const std::vector<ListedSystem>& systems);
