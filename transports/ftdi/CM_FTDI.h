// CM_FTDI: the connection manager that reaches a Qel System through the FTDI
// USB bridge chip on its controller, by way of libftdi1 and libusb.
//
// The chip carries the reports' bytes both ways with no framing of its own:
// the sender writes each serialized report to the bulk OUT pipe, the
// receiver waits on the bulk IN transfer and hands the payload of every
// packet (without the chip's two modem-status bytes) to the engine's parser.
// Memory transfers are report exchanges of at most 64 bytes
// (ReportBlockTransfer) on the shared TransferWorker. A system's port name
// is the chip's serial number, with a "-N" suffix for the second and later
// chips of one serial number; only chips whose serial number starts with
// "Qel" or "Ulix" are ever opened.
//
// Threads: Connect, Disconnect and Discover on one controlling thread;
// Send/SendAndWait/Response and the transfer calls from any thread. While
// open, four threads run: sender, receiver, parser and TransferWorker, all
// the engine's, started and joined in that order (the chip has no interrupt
// channel, so there is no fifth); this class only opens the chip and hands
// the engine its link. Discover, Connect and the chips behind the listed
// names belong to the controlling thread. Locks: the engine's (CM_Common.h)
// and the transfer worker's, held by the worker for a whole transfer.
// Failure: Connect leaves IsOpen() false (no chip, held elsewhere, not a Qel
// serial number); sends end in message statuses and SendTimedOut/SendFailed;
// an unplugged chip is a lost connection (CM_Common.h); a transfer ends with
// TransferDone carrying the bytes moved; nothing throws.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "messaging/CM_Common.h"

namespace Qel {

// The transport's times. The defaults are the product's; tests and
// benchmarks change them.
struct FtdiTimings : EngineTimings {
    FtdiTimings() : EngineTimings{50, 5000, 30000, std::chrono::milliseconds{25}} {}
    std::chrono::milliseconds receive_slice{100};  // the receiver sees the open flag this often
    // The chip holds a short answer this long before sending it; its own
    // default of 16 ms would cost every awaited answer up to 16 ms.
    unsigned latency_timer_ms = 1;
};

class CM_FTDI : public CM_Common {
public:
    explicit CM_FTDI(const FtdiTimings& timings = {});
    ~CM_FTDI() override;

    // Identified as "CM_USBLITE".
    // Every chip with a Qel serial number, in device order, opened,
    // identified and closed again; the filter is not used.
    std::vector<QELSystem> Discover(const NamedList<std::string>& filter) override;
    // `port`: a name the last discovery listed, which names its chip, or a
    // serial number (the first chip in device order that carries it).
    void Connect(const std::string& port) override;
    // Takes the names `finder`'s last discovery listed and the chips behind
    // them, so that Connect opens the chip a name listed without a discovery
    // of its own: one more manager for one more system of the same scan.
    // Both on the controlling thread, this manager closed.
    void UseDiscoveryOf(const CM_FTDI& finder);

private:
    // The device and the link the engine's threads move the bytes through.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace Qel
