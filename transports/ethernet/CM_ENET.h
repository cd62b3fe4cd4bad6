// CM_ENET: the connection manager that reaches a Qel System over IPv4.
//
// Reports travel over one TCP connection to the device's port 28244 (the
// DataSocket); the device connects back to the host's port 28245 (the
// InterruptSocket) for unsolicited reports. Discovery is a UDP broadcast
// (EnetDiscovery.h); bulk memory transfers go by TFTP (TftpTransfer.h) on a
// worker thread of their own (the shared TransferWorker). The engine (queues,
// parser, timeouts, threads) is CM_Common; this class only opens the
// connection and hands the engine its link, which moves the bytes.
//
// Several managers may connect at the same time, each to its own unit: the
// back-channel port is taken by one Connect at a time (a process-wide lock
// from its bind to its accept, and the host-wide turn of EnetDiscovery.h
// for other programs), and a back channel is accepted only from the unit
// being connected.
//
// Discovery broadcasts, unless addresses were set: then it asks only those
// addresses, by unicast (UnicastDiscovery), and remembers which of them did
// not answer.
//
// Threads: Connect, Disconnect and Discover on one controlling thread;
// Send/SendAndWait/Response and the transfer calls from any thread. While
// open, five threads run: sender, receiver, parser, TransferWorker and
// InterruptListener (which ends early when the device did not connect back
// or closed the back channel), all the engine's, started and joined in that
// order. Discover, Connect and the units behind the listed names belong to
// the controlling thread.
// Locks: the engine's (CM_Common.h) and the transfer worker's, held by the
// worker for a whole TFTP exchange.
// Failure: Connect leaves IsOpen() false; sends end in message statuses and
// events; a peer that closes the report connection, or resets it, is a lost
// connection (CM_Common.h); transfers end in TransferFailed/TransferDone;
// nothing throws.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "messaging/CM_Common.h"
#include "transports/ethernet/EnetDiscovery.h"

namespace Qel {

// The transport's waits. The defaults are the product's; tests shorten them.
struct EnetTimings : EngineTimings {
    EnetTimings() : EngineTimings{500, 2000, 30000, std::chrono::milliseconds{250}} {}
    std::chrono::milliseconds connect_wait{4000};       // TCP connect to port 28244
    std::chrono::milliseconds back_channel_wait{4000};  // device connecting back to 28245
    std::chrono::milliseconds discovery_wait{1000};     // answers, per interface
    std::chrono::milliseconds tftp_timeout{2000};       // each TFTP answer
    // Connecting to and identifying the discovered units, all of them
    // together: no network, however many answers it sends from addresses
    // that never take a connection, holds a scan longer than this (plus the
    // one unit being identified when it runs out).
    std::chrono::milliseconds scan_budget{8000};
};

class CM_ENET : public CM_Common {
public:
    static constexpr std::uint16_t kReportPort = 28244;
    static constexpr std::uint16_t kBackChannelPort = 28245;

    explicit CM_ENET(const EnetTimings& timings = {});
    ~CM_ENET() override;

    // Identified as "CM_ETH".
    std::vector<QELSystem> Discover(const NamedList<std::string>& filter) override;
    // `port` is a name the last discovery listed, which names its unit, or
    // "serial number[:address]": with an address part it connects to the
    // discovered unit at that address, and only if that unit carries the
    // serial number; without one, to the last discovered unit carrying it.
    void Connect(const std::string& port) override;

    // The units the last discovery found (controlling thread).
    const std::vector<DiscoveredUnit>& DiscoveredUnits() const;
    // The dotted quads that Discover, and a Connect with no discovered unit,
    // ask by unicast instead of broadcasting; empty (the default): the
    // broadcast. Controlling thread.
    void SetDiscoveryAddresses(std::vector<std::string> addresses);
    // Of those addresses, the ones the last discovery heard no answer from.
    const std::vector<std::string>& UnansweredAddresses() const;
    // Takes what `finder`'s last discovery found (its units and the names it
    // listed), so that Connect reaches one of them without a discovery of
    // its own: one more manager for one more system of the same scan. Both
    // on the controlling thread, this manager closed; `finder` is only read.
    void UseDiscoveryOf(const CM_ENET& finder);

private:
    // The link the engine's threads move the bytes through (CM_ENET.cpp).
    struct Impl;
    // Asks for units (broadcast, or the addresses set) into the unit list;
    // false when discovery failed.
    bool AskForUnits();
    // Opens the report connection to the unit at `address` and starts the
    // engine on it; closed when it cannot.
    void ConnectTo(const in_addr& address);

    std::unique_ptr<Impl> impl_;
};

}  // namespace Qel
