#include "transports/ftdi/CM_FTDI.h"

#include <algorithm>

#include "messaging/ReportBlockTransfer.h"
#include "messaging/TransferWorker.h"
#include "records/SystemProbe.h"
#include "transports/ftdi/FtdiDevice.h"

namespace Qel {

// The link: the chip's bulk pipes, a byte stream each way.
struct CM_FTDI::Impl final : ITransportLink {
    Impl(CM_FTDI& owner, const FtdiTimings& t)
        : timings(t),
          transfers([&owner](int event, int param) { owner.RaiseEvent(event, param); }, false),
          blocks(owner, transfers) {}

    const FtdiTimings timings;
    // Opened by Connect before the threads start and closed by Close after
    // they are joined; in between the sender writes and the receiver reads
    // (FtdiDevice.h).
    FtdiDevice device;
    ListedUnits<FtdiListing> listed;  // controlling thread
    // A failed block ends a transfer with TransferDone alone: the bytes it
    // carries say how far it got.
    TransferWorker transfers;
    ReportBlockTransfer blocks;

    // The chip may have taken the front of a report that timed out: zeros
    // complete it, and the device's parser finds the next report's start.
    const LinkTraits& Traits() const override {
        static constexpr LinkTraits kTraits{false, nullptr, AfterWriteTimeout::PadWithZeros};
        return kTraits;
    }
    LinkWrite Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override {
        std::size_t written = 0;
        switch (device.Write(bytes, deadline, written)) {
            case FtdiDevice::WriteResult::Written:
                return {written, LinkStatus::Ok};
            case FtdiDevice::WriteResult::TimedOut:
                return {written, LinkStatus::TimedOut};
            case FtdiDevice::WriteResult::Failed:
                return {written, LinkStatus::Failed};
            case FtdiDevice::WriteResult::Gone:
                break;
        }
        return {written, LinkStatus::Gone};
    }
    LinkRead Read(std::span<std::uint8_t> buffer) override {
        static_assert(FtdiDevice::kReadSize <= kReadSize, "one read of the chip fits the engine's buffer");
        LinkRead read;
        const bool present = device.Pump(timings.receive_slice, [&](std::span<const std::uint8_t> bytes) {
            const std::size_t take = std::min(bytes.size(), buffer.size() - read.count);
            std::copy_n(bytes.begin(), take, buffer.begin() + static_cast<std::ptrdiff_t>(read.count));
            read.count += take;
        });
        read.status = !present ? LinkStatus::Gone : read.count > 0 ? LinkStatus::Ok : LinkStatus::Idle;
        return read;
    }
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
    if (!ReadyToOpen()) return {};
    Impl& d = *impl_;
    std::vector<FtdiListing> chips = ListFtdiDevices();
    // Any other FTDI chip on the host (a debug probe, a serial cable) is
    // never opened, so its kernel driver and its users stay as they are.
    std::erase_if(chips, [](const FtdiListing& chip) { return !HasQelSerialPrefix(chip.serial); });
    const auto candidate = [this, &d](const FtdiListing& chip) {
        ProbeCandidate c;
        c.port_name = chip.serial;
        c.open = [this, &d, chip] {
            if (d.device.Open(chip, d.timings.latency_timer_ms)) StartConnection(d);
        };
        return c;
    };
    return d.listed.Probe(*this, chips, candidate, IdentityQuery());
}

void CM_FTDI::UseDiscoveryOf(const CM_FTDI& finder) {
    if (!ReadyToOpen()) return;
    impl_->listed = finder.impl_->listed;
}

void CM_FTDI::Connect(const std::string& port) {
    if (!ReadyToOpen()) return;
    Impl& d = *impl_;
    const FtdiListing* chip = d.listed.Find(port);
    const bool opened = chip != nullptr ? d.device.Open(*chip, d.timings.latency_timer_ms)
                                        : d.device.Open(port, d.timings.latency_timer_ms);
    if (opened) StartConnection(d);
}

}  // namespace Qel
