// Which of the found systems a name from the command line (-s) means, so that
// a script can take one system without answering the choice prompt.
//
// A name means a system when it equals, byte for byte, the system's port name
// or the serial number the port name starts with (its text before the first
// colon, or all of it); when it equals some port name exactly, it means only
// the systems of that port name. An empty name means no system, so that an unset
// variable in a script cannot pick a unit that reported no serial number.
// Called on the main thread after the scan; no state, no locks.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

// The serial number part of a port name.
std::string_view SerialNumberOf(std::string_view port_name);

// Indexes (into `port_names`, ascending) of every system that `name` means.
std::vector<std::size_t> SystemsNamed(const std::vector<std::string>& port_names, std::string_view name);

// The 1-based number of the one system `name` means. When it means none or
// more than one, writes an empty line and a line saying so to `out` and
// returns 0: guessing could upgrade the wrong unit.
std::size_t ChooseNamedSystem(std::ostream& out, const std::vector<std::string>& port_names, std::string_view name);
