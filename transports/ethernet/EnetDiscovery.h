// The Ethernet discovery protocol, below CM_ENET::Discover: the UDP
// broadcast question on every suitable local interface, the same question
// asked of named addresses alone, the parser of the units' text answers,
// and the host-wide turn at the host's fixed ports.
//
// Threads: everything runs on the caller's thread; no state of its own
// beyond a held turn's lock file.
// Failure: BroadcastDiscovery and UnicastDiscovery answer false (the caller
// returns an empty list); ParseDiscoveryAnswer never fails, it leaves fields
// empty; a turn that cannot be had is waited for no longer than its bound,
// and the caller goes on without it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace Qel {

// One answer to the discovery question.
struct DiscoveredUnit {
    std::string serial_number;          // "SNO: " line; empty when missing
    std::array<std::uint8_t, 6> mac{};  // "MAC: " line; all zero when missing
    std::string source_address;         // dotted quad the answer came from
    std::string requested_ip;           // "ReqIP: " line; empty when missing
};

// Parses one answer datagram, walking only `answer` (no terminating zero is
// needed). Lines end in a line feed; the byte before it (the carriage return)
// is dropped from the serial number and the requested IP; a last line
// without a line feed is ignored.
DiscoveredUnit ParseDiscoveryAnswer(std::span<const std::uint8_t> answer);

// A local IPv4 interface address, in the system's order (getifaddrs).
struct LocalInterface {
    std::string name;
    std::string address;  // dotted quad
    std::uint32_t address_be = 0;
    std::uint32_t broadcast_be = 0;
    bool up = false;
    bool broadcast = false;
    bool loopback = false;
};

// False when the interface list cannot be read.
bool ListLocalInterfaces(std::vector<LocalInterface>& interfaces);

struct DiscoveryPorts {
    std::uint16_t question_from = 28243;
    std::uint16_t question_to = 28242;
};

// How long a turn at a host port is waited for, and where its lock file may
// go.
struct PortTurnSettings {
    // A program holds the discovery port for about a second per interface.
    std::chrono::milliseconds bound{5000};
    // Folders tried in order for the lock file; empty: /run/lock, then the
    // user's private runtime folder ($XDG_RUNTIME_DIR).
    std::vector<std::string> folders;
    // Told, on the caller's thread, why a turn was not held (waited out, or
    // no folder took the lock file), before the caller goes on without it.
    std::function<void(const std::string&)> not_held;
};

// The host-wide turn at one of the host's fixed ports. Programs in one
// network namespace that have the same port bound at the same time take each
// other's datagrams (a unicast answer reaches only the socket bound last), so
// each holds the turn from its bind to its close. The turn is an flock on a
// lock file named after the network namespace (the inode of the calling
// thread's /proc entry for it) and `port_name` ("udp28243"), so programs in
// other namespaces never wait for each other. Another user's lock file is
// locked read-only; a symbolic link or anything but a regular file under the
// name is not used.
//
// The constructor waits at most `settings.bound` (trying every 10 ms: an
// flock cannot be waited for with a bound); the destructor releases the turn.
// One thread uses an object.
class HostPortTurn {
public:
    HostPortTurn(const std::string& port_name, const PortTurnSettings& settings);
    ~HostPortTurn();
    HostPortTurn(const HostPortTurn&) = delete;
    HostPortTurn& operator=(const HostPortTurn&) = delete;

    bool Held() const { return fd_ >= 0; }
    // Why the turn is not held; empty while it is.
    const std::string& Reason() const { return reason_; }
    // The lock file of the turn (held or waited for); empty when none could
    // be opened.
    const std::string& Path() const { return path_; }

private:
    int fd_ = -1;
    std::string reason_;
    std::string path_;
};

// The names of the turns at the discovery port and at the back-channel port.
std::string DiscoveryPortTurnName(const DiscoveryPorts& ports);
inline const char* const kBackChannelTurnName = "tcp28245";

// Asks on every interface that is up, can broadcast, is not loopback and
// (when `filter` is not empty) whose address is one of its entries; gathers
// the answers that arrive within `wait` per interface into `units` (emptied
// first), in arrival order. The discovery port is held (HostPortTurn, with
// `turn`) from the first bind to the last close. False when the interface
// list cannot be read (`units` untouched), a socket option cannot be set or a
// read fails (the units read so far stay in `units`).
bool BroadcastDiscovery(const std::vector<std::string>& filter, std::chrono::milliseconds wait,
                        std::vector<DiscoveredUnit>& units, DiscoveryPorts ports = {},
                        const PortTurnSettings& turn = {});

// Asks the same question of each of `addresses` (dotted quads, each asked
// once) by unicast, from the discovery port on any local address: a unit
// behind a router is reached where no broadcast goes, and nothing is
// broadcast. Keeps in `units` (emptied first), in arrival order, the first
// answer that comes from each address asked within `wait`; an answer from
// any other address is not taken, since the caller named the units it wants.
// Ends early once every address has answered. `unanswered` gets the
// addresses, in the order given, that sent no answer (an address that is not
// a dotted quad is not asked, and is among them). The discovery port is held
// as by BroadcastDiscovery. False when the socket cannot be made or bound or
// a read fails (`unanswered` then holds every address without an answer so
// far).
bool UnicastDiscovery(const std::vector<std::string>& addresses, std::chrono::milliseconds wait,
                      std::vector<DiscoveredUnit>& units, std::vector<std::string>& unanswered,
                      DiscoveryPorts ports = {}, const PortTurnSettings& turn = {});

}  // namespace Qel
