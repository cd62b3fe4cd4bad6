// ConnectionList: the single entry point through which an application finds
// Qel Systems. Creating it sets up logging from the per-user settings file and
// creates one connection manager per transport; Scan asks every enabled
// transport to discover what it can reach and returns all systems in one list.
//
// A manager serves one connection at a time. To work on several found systems
// at once, WithOwnManager gives a system a manager of its own: one more
// manager of its transport, made by the list, that learns from the manager
// that found the system how to reach it (Ethernet and FTDI: what the
// discovery found and listed, without a broadcast or a probe; RS-422: a
// probe of that one port; SuperSpeed USB: a discovery of its own, made while
// no system is connected).
//
// Ownership: the list owns the managers, those it made for single systems
// included. Every QELSystem that Scan returns refers to one of them without
// owning it, so the list must outlive every record taken from it. All operations run on the caller's thread and take no
// locks; one list is not used from two threads at once. Scan reports no
// errors of its own: a transport that finds nothing contributes nothing.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "records/NamedList.h"
#include "records/QELSystem.h"

namespace Qel {

class IConnectionManager;

// Whether a transport takes part in a scan, and the filter list its
// discovery receives (for Ethernet: dotted-quad interface addresses).
struct ScanConfig {
    bool Enabled = true;
    NamedList<std::string> Filter;
    // Ethernet only: dotted quads; when not empty, discovery asks only these
    // addresses, by unicast, and broadcasts nothing.
    std::vector<std::string> Addresses;
};

class ConnectionList {
public:
    // Makes one more manager of the transport of `finder`, ready to connect
    // to `found`, a system `finder` discovered; null when it cannot.
    using ManagerMaker =
        std::function<std::unique_ptr<IConnectionManager>(IConnectionManager& finder, const QELSystem& found)>;

    // Runs InitLogging, then creates the transports in scan order.
    ConnectionList();
    // For tests and embedders: uses the given managers, in this order, and
    // sets up no logging; `maker` serves WithOwnManager (none: no system
    // gets a manager of its own).
    explicit ConnectionList(std::vector<std::unique_ptr<IConnectionManager>> managers, ManagerMaker maker = {});
    ConnectionList(const ConnectionList&) = delete;
    ConnectionList& operator=(const ConnectionList&) = delete;
    // Destroys the managers in list order (an open one disconnects first).
    ~ConnectionList();

    // The Ident of each manager, in creation order.
    const NamedList<std::string>& TransportNames() const;
    // The configuration stored under `name`; a name not yet present is
    // inserted with the defaults (enabled, empty filter).
    ScanConfig& Config(const std::string& name);
    // Discovers on every enabled transport, in manager order, and returns all
    // systems found, in that order, without de-duplication. Once `stop` is
    // requested (from any thread) no further transport is asked: what was
    // found so far comes back.
    std::vector<QELSystem> Scan(std::stop_token stop = {});
    // The addresses of the Ethernet configuration's Addresses that the last
    // Scan heard no answer from, in the order given.
    std::vector<std::string> UnansweredAddresses() const;
    // A copy of `found` (a record Scan returned) that refers to a new manager
    // of its transport, owned by the list, and connects to the same unit.
    // Without one (the transport cannot make another, or `found` has no
    // manager) the copy refers to no manager, so it never connects: two
    // systems never share a connection. May take a probe's time (RS-422,
    // SuperSpeed USB); call it while no system of that transport is connected.
    QELSystem WithOwnManager(const QELSystem& found);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Qel
