// ScanScope: what the command line asks a scan to cover, turned into the
// connection list's scan configuration: the transports scanned (--transport),
// the interfaces broadcast on (--interface, as their IPv4 addresses), the
// addresses asked instead of a broadcast (--address, names resolved to IPv4)
// and the serial ports opened (--serial-port, and only those).
//
// Main thread, before the scan. Failure: Resolve answers the error the
// console reports (a name that does not resolve, an interface that cannot be
// broadcast on); nothing is scanned then.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Reporter.h"

namespace Qel {
class ConnectionList;
}  // namespace Qel

struct ScanScope {
    // Connection-list names ("CM_ETH", ...) of the transports scanned; empty:
    // every one.
    std::vector<std::string> transports;
    std::vector<std::string> interface_addresses;  // dotted quads; empty: every interface
    std::vector<std::string> addresses;            // dotted quads, each once; empty: the broadcast
    std::vector<std::string> serial_ports;         // the only ports opened
    // Said to the operator before the scan (a transport that scans nothing).
    std::vector<std::string> notes;
};

// The connection list's name of a --transport name ("ethernet" is "CM_ETH");
// empty for an unknown one.
std::string TransportIdent(const std::string& option_name);

// Resolves what the command line names: hosts to IPv4 addresses
// (getaddrinfo; the first IPv4 address of a name), interfaces to their IPv4
// addresses (getifaddrs). Empty on success, otherwise the error to report.
std::optional<ErrorReport> ResolveScanScope(const CommandLine& cmd, ScanScope& scope);

// Sets each transport's ScanConfig in `connections` from `scope`: the serial
// transport only with ports to open, Ethernet with its interfaces and
// addresses.
void ApplyScanScope(const ScanScope& scope, Qel::ConnectionList& connections);
