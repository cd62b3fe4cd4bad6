// Private record of CM_ENET, shared by its source files.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messaging/TransferWorker.h"
#include "records/NamedList.h"
#include "transports/ethernet/CM_ENET.h"

namespace Qel {

struct CM_ENET::Impl {
    Impl(const EnetTimings& t, TransferWorker::Raise raise) : timings(t), transfers(std::move(raise), true) {}

    const std::string name = "CM_ETH";
    const EnetTimings timings;
    NamedList<std::string> interface_filter;  // controlling thread
    // Set while Discover probes its units: Connect makes no attempt after it
    // and waits no longer than up to it. Controlling thread.
    std::optional<std::chrono::steady_clock::time_point> connect_deadline;
    std::vector<DiscoveredUnit> units;  // controlling thread

    // Sockets: opened by Connect, closed by Disconnect after the joins.
    int data_socket = -1;
    int interrupt_socket = -1;
    int closing = -1;              // eventfd, readable once the connection closes
    sockaddr_in device_address{};  // written by Connect before the threads start

    // Bytes of reports whose send outlived its timeout: like a pending
    // overlapped send they still go out, ahead of the next report, so the
    // device never sees a report cut short. Sender thread only.
    std::vector<std::uint8_t> unsent;

    // Memory transfers, carried out by TFTP on the engine's worker thread.
    TransferWorker transfers;
};

}  // namespace Qel
