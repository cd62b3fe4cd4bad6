// The host's serial ports, as the serial transport probes them: the tty
// devices that udev knows with a parent device (so the kernel's virtual
// consoles and pseudo-terminals are left out), named by their device node.
//
// Built-in UARTs that the kernel registers whether or not hardware answers
// (a `type` attribute of 0, "unknown port") are left out; USB adapters
// (ttyUSB*, ttyACM*) and UARTs of a known type are kept. The order is stable
// and natural (ttyS2 before ttyS10), so repeated scans probe alike.
//
// Threads: free functions on the caller's thread, no state of their own.
// Failure: a port list that cannot be read is empty.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Qel {

// Device nodes (for example "/dev/ttyUSB0") in natural order.
std::vector<std::string> ListSerialPorts();

// The ports a probe visits: all of them when `filter` is empty, otherwise
// those equal (whole string, case-sensitive) to one of its entries, in the
// order of `ports`.
std::vector<std::string> FilterSerialPorts(const std::vector<std::string>& ports,
                                           const std::vector<std::string>& filter);

// Why a port named for the scan (FilterSerialPorts) would not be probed:
// none when `listed` (ListSerialPorts) holds `path`; otherwise what `path`
// is instead, in a few words ("No such file or directory", "it is not a
// terminal", ...). Looks at the file only (stat, realpath), never opens it:
// the list is the transport's own test of what a serial port is, which a
// terminal check alone would not match (an emulated port's node answers
// no to isatty, a virtual console yes).
std::optional<std::string> SerialPortProblem(const std::string& path, const std::vector<std::string>& listed);

// Natural order of names: runs of digits compare by their value, the rest
// byte by byte; "ttyS2" comes before "ttyS10".
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace Qel
