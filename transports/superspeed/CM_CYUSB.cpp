#include "transports/superspeed/CM_CYUSB.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "messaging/TransferWorker.h"
#include "records/SystemProbe.h"
#include "transports/superspeed/BulkTransfer.h"

namespace Qel {

namespace {

constexpr std::chrono::milliseconds kSenderSlice{10};
constexpr std::chrono::milliseconds kAbortGrace{100};
constexpr std::chrono::milliseconds kReceiverPeriod{100};
constexpr std::chrono::milliseconds kReadSlice{10};
constexpr std::size_t kInterruptReadLength = 64;

}  // namespace

// One queued response read: the buffer the answer lands in and the message
// it belongs to. Shared between the sender that starts it and the receiver
// that delivers it; the transfer layer keeps its own record until the read
// ends, the buffer lives as long as this context.
struct UsbReadContext {
    std::shared_ptr<TransferCompletion> completion;
    TransferContext transfer;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(CM_CYUSB::kResponseReadLength, 0);
    int message_id = 0;
};

// The link: a response read queued for every request before it is written,
// each read's answer going to its own message, and the interrupt endpoint as
// the interrupt channel.
struct CM_CYUSB::Impl final : ITransportLink {
    Impl(CM_CYUSB& o, const CyusbTimings& t, DeviceFactory f)
        : owner(o),
          timings(t),
          factory(std::move(f)),
          transfers([&o](int event, int param) { o.RaiseEvent(event, param); }, false),
          bulk(o, transfers, download, upload) {}

    CM_CYUSB& owner;
    CyusbTimings timings;
    DeviceFactory factory;
    std::unique_ptr<SuperSpeedDevice> device;  // controlling thread
    ListedUnits<Unit> listed;                  // controlling thread

    // Set by Connect before the threads start, cleared after they are joined.
    CCyBulkEndPoint* response = nullptr;
    CCyBulkEndPoint* command = nullptr;
    CCyBulkEndPoint* upload = nullptr;
    CCyBulkEndPoint* download = nullptr;
    CCyInterruptEndPoint* interrupt = nullptr;

    std::mutex reads_mutex;
    std::condition_variable reads_cv;                   // a read was queued; closing
    std::deque<std::shared_ptr<UsbReadContext>> reads;  // guarded by reads_mutex, oldest first
    std::shared_ptr<CompletionGroup> read_group = std::make_shared<CompletionGroup>();
    // The read Expect queued for the report being written; sender thread only.
    std::shared_ptr<UsbReadContext> expected;
    // The receiver's view of the reads it waits on, and the ones that have
    // ended and are still to be handed out; receiver thread only (Close
    // empties them once it is joined).
    std::vector<std::shared_ptr<UsbReadContext>> snapshot;
    std::vector<TransferCompletion*> completions;
    std::deque<std::shared_ptr<UsbReadContext>> ended;

    std::mutex closing_mutex;
    std::condition_variable closing_cv;  // the InterruptReader's pause after a failed read

    TransferWorker transfers;
    BulkTransfer bulk;

    void ClearEndpoints() {
        response = command = upload = download = nullptr;
        interrupt = nullptr;
    }

    const LinkTraits& Traits() const override {
        static constexpr LinkTraits kTraits{true, "InterruptReader", AfterWriteTimeout::Nothing};
        return kTraits;
    }
    void Expect(int id) override;
    LinkWrite Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override;
    LinkRead Read(std::span<std::uint8_t> buffer) override;
    LinkRead ReadInterrupt(std::span<std::uint8_t> buffer) override;
    void Wake() override {
        { std::lock_guard lock(reads_mutex); }
        reads_cv.notify_all();
        { std::lock_guard lock(closing_mutex); }
        closing_cv.notify_all();
    }
    void Close() override {
        // Reads still queued (answers that never came) end with the device.
        {
            std::lock_guard lock(reads_mutex);
            reads.clear();
        }
        ended.clear();
        expected.reset();
        device->Close();
        ClearEndpoints();
    }
};

CM_CYUSB::CM_CYUSB() : CM_CYUSB(CyusbTimings{}, [] { return std::make_unique<SuperSpeedDevice>(); }) {}

CM_CYUSB::CM_CYUSB(const CyusbTimings& timings, DeviceFactory factory)
    : CM_Common("CM_USBSS", timings), impl_(std::make_unique<Impl>(*this, timings, std::move(factory))) {
    SetMemoryTransfer(impl_->bulk);
}

CM_CYUSB::~CM_CYUSB() {
    Disconnect();
    if (impl_->device) impl_->device->Close();
}

bool CM_CYUSB::OpenDevice(int index) {
    SuperSpeedDevice& device = *impl_->device;
    const auto i = static_cast<std::uint8_t>(index);
    if (device.Open(i)) return true;
    // A device left in a bad state by an earlier session often opens after a reset.
    device.ResetDevice();
    return device.Open(i);
}

std::vector<CM_CYUSB::Unit> CM_CYUSB::ListUnits() {
    SuperSpeedDevice& device = *impl_->device;
    std::vector<Unit> units;
    const int count = device.DeviceCount();
    for (int i = 0; i < count; ++i) {
        OpenDevice(i);
        if (!device.IsOpen()) continue;
        const std::uint8_t settings = device.AltSettingCount();
        for (std::uint8_t a = 0; a < settings && device.IsOpen(); ++a) {
            if (device.SetAltSetting(a) && TakeEndpoints()) units.push_back({i, a, device.BusAddress()});
        }
        impl_->ClearEndpoints();
        device.Close();
    }
    return units;
}

std::vector<QELSystem> CM_CYUSB::Discover(const NamedList<std::string>&) {
    if (!ReadyToOpen()) return {};
    Impl& d = *impl_;
    if (d.device) d.device->Close();
    d.device = d.factory();
    if (!d.device) return {};
    const auto candidate = [this](const Unit& unit) {
        ProbeCandidate c;
        c.open = [this, unit] { OpenUnit(unit); };
        c.name_from_device = [this]() -> std::optional<std::string> {
            const std::optional<std::string> serial = ReadSerialNumber(*this);
            if (!serial) return std::nullopt;
            return *serial + ":USB";
        };
        return c;
    };
    return d.listed.Probe(*this, ListUnits(), candidate, IdentityQuery());
}

bool CM_CYUSB::TakeEndpoints() {
    Impl& d = *impl_;
    d.ClearEndpoints();
    SuperSpeedDevice& device = *d.device;
    const int count = device.EndpointCount();
    for (int k = 0; k < count; ++k) {
        CCyUSBEndPoint* endpoint = device.EndPoint(k);
        if (endpoint == nullptr) continue;
        endpoint->SetTimeOut(d.timings.endpoint_timeout_ms);
        const bool bulk = endpoint->Kind() == kEndpointBulk;
        switch (endpoint->Address()) {
            case 0x81:
                if (bulk) d.response = static_cast<CCyBulkEndPoint*>(endpoint);
                break;
            case 0x01:
                if (bulk) d.command = static_cast<CCyBulkEndPoint*>(endpoint);
                break;
            case 0x82:
                if (bulk) d.upload = static_cast<CCyBulkEndPoint*>(endpoint);
                break;
            case 0x02:
                if (bulk) d.download = static_cast<CCyBulkEndPoint*>(endpoint);
                break;
            case 0x83:
                if (endpoint->Kind() == kEndpointInterrupt) d.interrupt = static_cast<CCyInterruptEndPoint*>(endpoint);
                break;
            default:
                break;
        }
    }
    return d.response && d.command && d.upload && d.download;
}

void CM_CYUSB::Connect(const std::string& port) {
    if (!ReadyToOpen()) return;
    Impl& d = *impl_;
    if (!d.device) Discover({});
    // An unknown name would otherwise open whichever device comes first.
    if (const Unit* unit = d.listed.Find(port)) OpenUnit(*unit);
}

void CM_CYUSB::OpenUnit(const Unit& unit) {
    Impl& d = *impl_;
    if (!d.device) return;
    auto fail = [&d] {
        d.device->Close();
        d.ClearEndpoints();
    };
    if (d.device->DeviceCount() == 0 || !OpenDevice(unit.index)) return fail();
    // The list's order holds while the same devices are plugged; another
    // device at this index is not the unit that was named.
    if (d.device->BusAddress() != unit.bus_address) return fail();
    if (d.device->CurrentAltSetting() != unit.alt_setting && !d.device->SetAltSetting(unit.alt_setting)) return fail();
    if (!TakeEndpoints()) return fail();
    {
        std::lock_guard lock(d.reads_mutex);
        d.reads.clear();
    }
    d.expected.reset();
    d.ended.clear();
    if (d.interrupt != nullptr) d.interrupt->SetTimeOut(d.timings.interrupt_timeout_ms);
    StartConnection(d);
}

void CM_CYUSB::Impl::Expect(int id) {
    // The answer's read is queued before the request leaves, so it cannot
    // be missed. It runs on the layer's own copy of the bytes: a read that
    // outlives its aborts never writes into memory that is gone.
    auto read = std::make_shared<UsbReadContext>();
    read->completion = std::make_shared<TransferCompletion>(read_group);
    read->message_id = id;
    {
        std::lock_guard lock(reads_mutex);
        read->transfer = response->BeginBufferedTransfer(read->buffer.data(), static_cast<int>(read->buffer.size()),
                                                         read->completion);
        if (read->transfer) reads.push_back(read);
    }
    reads_cv.notify_all();
    expected = read;
}

LinkWrite CM_CYUSB::Impl::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    // The device takes whole dwords on its command endpoint.
    std::vector<std::uint8_t> padded(bytes.begin(), bytes.end());
    padded.resize((padded.size() + 3) / 4 * 4, 0);

    auto written = std::make_shared<TransferCompletion>();
    TransferContext context = command->BeginBufferedTransfer(padded.data(), static_cast<int>(padded.size()), written);
    LinkStatus status = LinkStatus::Ok;
    int length = static_cast<int>(padded.size());
    if (!context) {
        status = command->LastError() == kUsbErrorNoDevice ? LinkStatus::Gone : LinkStatus::Failed;
        length = 0;
    } else {
        for (;;) {
            const auto now = Clock::now();
            if (written->IsSignalled()) break;
            if (command->UsbStatus() != 0 || command->SystemStatus() != 0) {
                status = LinkStatus::Failed;
                break;
            }
            if (now > deadline) {
                status = LinkStatus::TimedOut;
                command->AbortTransfers();
                written->Wait(kAbortGrace);
                break;
            }
            written->Wait(std::min<std::chrono::milliseconds>(
                kSenderSlice,
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1)));
        }
        const bool finished = command->FinishTransfer(padded.data(), length, *written, context);
        if (status == LinkStatus::Ok && !finished) status = LinkStatus::Failed;
        if (status == LinkStatus::Failed && command->SystemStatus() == kUsbErrorNoDevice) status = LinkStatus::Gone;
    }
    // A request the device did not take whole gets no answer: its read
    // would take the next message's. Take it back, unless it has already
    // ended (then it carries an answer, which the engine drops with the
    // failed message).
    const bool whole = length == static_cast<int>(padded.size());
    if (expected && expected->transfer && !whole) response->AbortTransfer(expected->transfer);
    expected.reset();
    // A transfer that ended well counts as the report written, even short.
    return {status == LinkStatus::Ok || whole ? bytes.size() : 0, status};
}

LinkRead CM_CYUSB::Impl::Read(std::span<std::uint8_t> buffer) {
    if (ended.empty()) {
        {
            std::unique_lock lock(reads_mutex);
            reads_cv.wait_for(lock, kReceiverPeriod, [&] { return !reads.empty() || !owner.IsOpen(); });
            snapshot.assign(reads.begin(), reads.end());
        }
        if (snapshot.empty()) return {};
        completions.clear();
        for (const auto& read : snapshot) completions.push_back(read->completion.get());
        if (read_group->WaitAny(completions, kReadSlice) < 0) {
            snapshot.clear();
            return {};
        }
        // Reads end in the order the device answers, which is the order of
        // the writes: every one that has ended is taken now, oldest first,
        // and handed out one per call.
        for (const auto& read : snapshot) {
            if (read->completion->IsSignalled()) ended.push_back(read);
        }
        snapshot.clear();
        std::lock_guard lock(reads_mutex);
        std::erase_if(reads,
                      [this](const auto& read) { return std::find(ended.begin(), ended.end(), read) != ended.end(); });
    }
    if (ended.empty()) return {};
    const std::shared_ptr<UsbReadContext> read = std::move(ended.front());
    ended.pop_front();
    int length = static_cast<int>(read->buffer.size());
    TransferContext transfer = read->transfer;
    const bool ok = response->FinishTransfer(read->buffer.data(), length, *read->completion, transfer);
    if (!ok) {
        // A read that failed (cancelled, stalled) carries nothing: its
        // message ends by its own timeout. One whose device went away ends
        // the connection.
        return {0, response->SystemStatus() == kUsbErrorNoDevice ? LinkStatus::Gone : LinkStatus::Idle, 0};
    }
    const std::size_t count = std::min(buffer.size(), static_cast<std::size_t>(std::max(length, 0)));
    std::copy_n(read->buffer.begin(), count, buffer.begin());
    return {count, count > 0 ? LinkStatus::Ok : LinkStatus::Idle, read->message_id};
}

LinkRead CM_CYUSB::Impl::ReadInterrupt(std::span<std::uint8_t> buffer) {
    if (interrupt == nullptr) return {0, LinkStatus::Failed, 0};
    CCyInterruptEndPoint& endpoint = *interrupt;
    const auto started = Clock::now();
    const int size = static_cast<int>(std::min(buffer.size(), kInterruptReadLength));
    auto completion = std::make_shared<TransferCompletion>();
    TransferContext context = endpoint.BeginBufferedTransfer(buffer.data(), size, completion);
    int length = size;
    const bool waited = context && endpoint.WaitForTransfer(*completion);
    const bool finished = context && endpoint.FinishTransfer(buffer.data(), length, *completion, context);
    if (waited && finished && length > 0) return {static_cast<std::size_t>(length), LinkStatus::Ok, 0};
    if (endpoint.LastError() == kUsbErrorNoDevice || endpoint.SystemStatus() == kUsbErrorNoDevice) {
        return {0, LinkStatus::Gone, 0};
    }
    // A read that failed at once would otherwise spin.
    const auto pause = std::chrono::milliseconds(timings.interrupt_timeout_ms);
    if (Clock::now() - started < pause) {
        std::unique_lock lock(closing_mutex);
        closing_cv.wait_for(lock, pause, [this] { return !owner.IsOpen(); });
    }
    return {};
}

}  // namespace Qel
