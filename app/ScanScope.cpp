/*
 * Turns the command line's --transport, --address, --interface and --serial-port into a ScanScope,
 * then writes that scope into each transport's ScanConfig. ResolveScanScope must run first: it
 * stops at the first host or interface it cannot use and returns the console's error, leaving the
 * scope partly filled. Addresses end up as dotted quads, each kept once in the order given.
 * ApplyScanScope only reads the scope and changes the connection list's configs.
 */
#include "app/ScanScope.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "app/DeviceText.h"
#include "scan/ConnectionList.h"
#include "transports/ethernet/EnetDiscovery.h"

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

ErrorReport Refusal(const char* code, const std::string& line) {
    // The empty first line is the console's blank line before the message.
    return {code, {"", line + ". Please check and try again."}};
}

// A unit has one address of its own: the whole-network, broadcast and
// multicast addresses would ask many or none.
bool IsUnitAddress(in_addr address) {
    // Host order is needed for the address-class macros; any-address, broadcast, multicast and
    // experimental addresses are refused.
    const std::uint32_t host = ntohl(address.s_addr);
    return host != INADDR_ANY && host != INADDR_BROADCAST && !IN_MULTICAST(host) && !IN_EXPERIMENTAL(host);
}

// The dotted quad `host` stands for, or the error to report.
std::optional<ErrorReport> ResolveHost(const std::string& host, std::string& dotted) {
    const std::string shown = "--address " + ShownText(host);
    in_addr address{};
    // A dotted quad is taken as it stands; anything else is looked up as a name, restricted to
    // IPv4.
    if (inet_pton(AF_INET, host.c_str(), &address) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (status != 0 || found == nullptr) {
            return Refusal("bad-address", shown + ": the name does not resolve to an IPv4 address (" +
                                              (status != 0 ? gai_strerror(status) : "no address") + ")");
        }
        // Only the first IPv4 result is used; the address is copied out before the list is freed.
        address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    char text[INET_ADDRSTRLEN] = {};
    // The text is always the canonical dotted form, so a name and its own dotted quad compare
    // equal when duplicates are dropped.
    inet_ntop(AF_INET, &address, text, sizeof text);
    dotted = text;
    if (!IsUnitAddress(address)) {
        return Refusal("bad-address", shown + ": " + dotted + " is not the address of one system");
    }
    return std::nullopt;
}

// The IPv4 addresses of interface `name` that a broadcast can go out from,
// or the error to report.
std::optional<ErrorReport> ResolveInterface(const std::string& name, const std::vector<Qel::LocalInterface>& interfaces,
                                            std::vector<std::string>& addresses) {
    const std::string shown = "--interface " + ShownText(name);
    // Checked by index first, so a missing interface is told apart from one that exists without
    // IPv4.
    if (if_nametoindex(name.c_str()) == 0) return Refusal("bad-interface", shown + ": no such network interface");
    bool has_ipv4 = false;
    for (const Qel::LocalInterface& local : interfaces) {
        if (local.name != name) continue;
        // Set before the up/broadcast test, so an interface that has an address but is down gets
        // the "down or cannot broadcast" message, not "no IPv4 address".
        has_ipv4 = true;
        if (!local.up || !local.broadcast || local.loopback) continue;
        if (!Contains(addresses, local.address)) addresses.push_back(local.address);
    }
    if (!has_ipv4) return Refusal("bad-interface", shown + ": the interface has no IPv4 address");
    if (addresses.empty()) return Refusal("bad-interface", shown + ": the interface is down or cannot broadcast");
    return std::nullopt;
}

}  // namespace

std::string TransportIdent(const std::string& option_name) {
    // An unknown option name yields an empty string.
    static const std::pair<const char*, const char*> kIdents[] = {
        {"ethernet", "CM_ETH"}, {"ftdi", "CM_USBLITE"}, {"superspeed", "CM_USBSS"}, {"serial", "CM_SERIAL"}};
    for (const auto& [option, ident] : kIdents) {
        if (option_name == option) return ident;
    }
    return {};
}

std::optional<ErrorReport> ResolveScanScope(const CommandLine& cmd, ScanScope& scope) {
    // Cleared first, so a reused scope keeps nothing from an earlier call.
    scope = {};
    for (const std::string& name : cmd.transports) scope.transports.push_back(TransportIdent(name));
    scope.serial_ports = cmd.serial_ports;
    const bool serial_named = Contains(cmd.transports, "serial");
    // Only a note: the scan still runs, with the serial transport left off by ApplyScanScope.
    if (serial_named && cmd.serial_ports.empty()) {
        // The serial transport never probes a port nobody named.
        scope.notes.push_back("Note: --transport serial scans no serial port without --serial-port PATH");
    }
    for (const std::string& host : cmd.addresses) {
        std::string dotted;
        if (auto error = ResolveHost(host, dotted)) return error;
        // Duplicates collapse after resolving: a host given by name and by its dotted quad is
        // asked once.
        if (!Contains(scope.addresses, dotted)) scope.addresses.push_back(dotted);
    }
    if (!cmd.interfaces.empty()) {
        std::vector<Qel::LocalInterface> interfaces;
        // The host's interfaces are listed only when --interface was given.
        if (!Qel::ListLocalInterfaces(interfaces)) {
            return Refusal("bad-interface", "--interface: the network interfaces cannot be listed");
        }
        for (const std::string& name : cmd.interfaces) {
            std::vector<std::string> addresses;
            if (auto error = ResolveInterface(name, interfaces, addresses)) return error;
            for (const std::string& address : addresses) {
                if (!Contains(scope.interface_addresses, address)) scope.interface_addresses.push_back(address);
            }
        }
    }
    return std::nullopt;
}

void ApplyScanScope(const ScanScope& scope, Qel::ConnectionList& connections) {
    for (const std::string& name : connections.TransportNames()) {
        Qel::ScanConfig& config = connections.Config(name);
        // No --transport enables every transport; otherwise only those named.
        config.Enabled = scope.transports.empty() || Contains(scope.transports, name);
        if (name == "CM_SERIAL") {
            // Serial ports are opened only when named: a port may hold
            // another instrument that a probe would disturb.
            config.Enabled = config.Enabled && !scope.serial_ports.empty();
            for (const std::string& port : scope.serial_ports) config.Filter.Append(port);
        }
        if (name == "CM_ETH") {
            for (const std::string& address : scope.interface_addresses) config.Filter.Append(address);
            // Named addresses replace the broadcast; interface addresses only narrow the filter of
            // where broadcasts go out.
            config.Addresses = scope.addresses;
        }
    }
}
