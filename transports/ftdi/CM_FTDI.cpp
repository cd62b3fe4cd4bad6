#include "transports/ftdi/CM_FTDI.h"

#include "messaging/ReportBlockTransfer.h"
#include "messaging/TransferWorker.h"
#include "records/SystemProbe.h"
#include "transports/ftdi/FtdiDevice.h"

namespace Qel {

// The link: the chip's bulk pipes, one report per write.
struct CM_FTDI::Impl final : ITransportLink {
    Impl(CM_FTDI& owner, const FtdiTimings& t)
        : timings(t),
          transfers([&owner](int event, int param) { owner.RaiseEvent(event, param); }, false),
          blocks(owner, transfers) {}

    const FtdiTimings timings;
    // Opened by Connect before the threads start and closed by Disconnect
    // after they are joined; in between the sender writes and the receiver
    // reads (FtdiDevice.h).
    FtdiDevice device;
    // A failed block ends a transfer with TransferDone alone: the bytes it
    // carries say how far it got.
    TransferWorker transfers;
    ReportBlockTransfer blocks;

    WriteOutcome Write(const Message& message, std::span<const std::uint8_t> bytes,
                       Clock::time_point deadline) override;
    void BeginReceiving() override { device.StartReading(); }
    // A chip that was unplugged keeps Pump returning false; the slices go on
    // until Disconnect, and the messages waiting on it time out.
    void Receive(ITransportSink& sink) override {
        device.Pump(timings.receive_slice, [&sink](std::span<const std::uint8_t> bytes) { sink.StreamBytes(bytes); });
    }
    void EndReceiving() override { device.StopReading(); }
    // The receiver's wait ends too, so closing does not wait out its slice.
    void Wake() override { device.WakeReader(); }
    void Close() override { device.Close(); }
};

CM_FTDI::CM_FTDI(const FtdiTimings& timings)
    : CM_Common("CM_USBLITE", timings), impl_(std::make_unique<Impl>(*this, timings)) {
    SetMemoryTransfer(impl_->blocks);
}

CM_FTDI::~CM_FTDI() {
    Disconnect();
}

std::vector<QELSystem> CM_FTDI::Discover(const NamedList<std::string>&) {
    if (open_) return {};
    std::vector<ProbeCandidate> candidates;
    for (const FtdiListing& chip : ListFtdiDevices()) {
        // Any other FTDI chip on the host (a debug probe, a serial cable) is
        // never opened, so its kernel driver and its users stay as they are.
        if (!HasQelSerialPrefix(chip.serial)) continue;
        candidates.push_back({chip.serial, chip.serial, {}});
    }
    return ProbeSystems(*this, candidates, IdentityQuery());
}

void CM_FTDI::Connect(const std::string& serial) {
    if (open_) return;
    if (!impl_->device.Open(serial, impl_->timings.latency_timer_ms)) return;
    StartConnection(*impl_);
}

ITransportLink::WriteOutcome CM_FTDI::Impl::Write(const Message&, std::span<const std::uint8_t> bytes,
                                                  Clock::time_point deadline) {
    const auto send_timeout = std::chrono::milliseconds(timings.send_timeout_ms);
    std::size_t written = 0;
    switch (device.Write(bytes, deadline, written)) {
        case FtdiDevice::WriteResult::Written:
            return WriteOutcome::Written;
        case FtdiDevice::WriteResult::Failed:
        case FtdiDevice::WriteResult::Gone:
            return WriteOutcome::Failed;
        case FtdiDevice::WriteResult::TimedOut:
            break;
    }
    // The chip may have taken the front of the report: zeros complete it
    // and let the device's parser find the next report's start. One byte
    // per write, so a chip that stops taking bytes is noticed after one.
    // Each gets the send timeout; once one does not go out the rest are
    // dropped, rather than holding the sender for 73 timeouts.
    static constexpr std::uint8_t kZero[1] = {0};
    for (std::size_t i = 0; i < kResyncZeros; ++i) {
        std::size_t one = 0;
        if (device.Write(kZero, Clock::now() + send_timeout, one) != FtdiDevice::WriteResult::Written) {
            break;
        }
    }
    return WriteOutcome::TimedOut;
}

}  // namespace Qel
