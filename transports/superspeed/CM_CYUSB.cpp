#include "transports/superspeed/CM_CYUSB.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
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
    struct Recorded {
        int index = 0;
        std::uint8_t alt_setting = 0;
    };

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
    std::map<std::string, Recorded> ports;     // controlling thread

    // Set by Connect before the threads start, cleared after they are joined.
    CCyBulkEndPoint* response = nullptr;
    CCyBulkEndPoint* command = nullptr;
    CCyBulkEndPoint* upload = nullptr;
    CCyBulkEndPoint* download = nullptr;
    CCyInterruptEndPoint* interrupt = nullptr;

    std::mutex reads_mutex;
    std::condition_variable reads_cv;                   // a read was queued or a message listed; closing
    std::deque<std::shared_ptr<UsbReadContext>> reads;  // guarded by reads_mutex, oldest first
    std::uint64_t listed = 0;                           // guarded by reads_mutex
    std::shared_ptr<CompletionGroup> read_group = std::make_shared<CompletionGroup>();
    // The receiver's view of the reads it waits on; receiver thread only.
    std::vector<std::shared_ptr<UsbReadContext>> snapshot;
    std::vector<TransferCompletion*> completions;
    // The interrupt reader's buffer; interrupt thread only.
    std::vector<std::uint8_t> interrupt_buffer = std::vector<std::uint8_t>(kInterruptReadLength);

    std::mutex closing_mutex;
    std::condition_variable closing_cv;  // the InterruptReader's pause after a failed read

    TransferWorker transfers;
    BulkTransfer bulk;

    void ClearEndpoints() {
        response = command = upload = download = nullptr;
        interrupt = nullptr;
    }

    WriteOutcome Write(const Message& message, std::span<const std::uint8_t> bytes,
                       Clock::time_point deadline) override;
    void AfterListing(const Message&) override {
        {
            std::lock_guard lock(reads_mutex);
            ++listed;
        }
        reads_cv.notify_all();
    }
    void Receive(ITransportSink& sink) override;
    const char* InterruptThreadName() const override { return "InterruptReader"; }
    bool ReceiveInterrupt(ITransportSink& sink) override;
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

std::vector<QELSystem> CM_CYUSB::Discover(const NamedList<std::string>&) {
    if (open_) return {};
    Impl& d = *impl_;
    if (d.device) d.device->Close();
    d.device = d.factory();
    d.ports.clear();
    std::vector<QELSystem> systems;
    if (!d.device) return systems;

    const int count = d.device->DeviceCount();
    for (int i = 0; i < count; ++i) {
        OpenDevice(i);
        if (!d.device->IsOpen()) continue;
        const std::uint8_t settings = d.device->AltSettingCount();
        for (std::uint8_t a = 0; a < settings && d.device->IsOpen(); ++a) {
            if (!d.device->SetAltSetting(a) || !TakeEndpoints()) continue;
            d.ClearEndpoints();
            d.ports[kProbeKey] = {i, a};
            ProbeCandidate candidate;
            candidate.connect_string = kProbeKey;
            candidate.name_from_device = [this, &d, i, a]() -> std::optional<std::string> {
                d.ports.erase(kProbeKey);
                const std::optional<std::string> serial = ReadSerialNumber();
                if (!serial) return std::nullopt;
                std::string name = *serial + ":USB";
                d.ports[name] = {i, a};
                return name;
            };
            for (QELSystem& system : ProbeSystems(*this, {candidate}, IdentityQuery())) {
                systems.push_back(std::move(system));
            }
            d.ports.erase(kProbeKey);
        }
        d.device->Close();
    }
    return systems;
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
    if (open_) return;
    Impl& d = *impl_;
    if (!d.device) Discover({});
    if (!d.device || d.ports.empty()) return;
    // An unknown name would otherwise open whichever device comes first.
    const auto found = d.ports.find(port);
    if (found == d.ports.end()) return;
    const Impl::Recorded where = found->second;

    // During discovery the device is already open on the setting being probed.
    if (!d.device->IsOpen() || d.device->OpenIndex() != where.index) {
        if (d.device->DeviceCount() == 0 || !OpenDevice(where.index)) {
            d.device->Close();
            return;
        }
        if (d.device->CurrentAltSetting() != where.alt_setting) d.device->SetAltSetting(where.alt_setting);
    }
    if (!TakeEndpoints()) {
        d.device->Close();
        d.ClearEndpoints();
        return;
    }
    {
        std::lock_guard lock(d.reads_mutex);
        d.reads.clear();
    }
    if (d.interrupt != nullptr) d.interrupt->SetTimeOut(d.timings.interrupt_timeout_ms);
    StartConnection(d);
}

ITransportLink::WriteOutcome CM_CYUSB::Impl::Write(const Message& message, std::span<const std::uint8_t> bytes,
                                                   Clock::time_point deadline) {
    // The device takes whole dwords on its command endpoint.
    std::vector<std::uint8_t> padded(bytes.begin(), bytes.end());
    padded.resize((padded.size() + 3) / 4 * 4, 0);

    // The answer's read is queued before the request leaves, so it cannot
    // be missed. Reads and writes run on the layer's own copies of the
    // bytes: a transfer that outlives its aborts never writes into memory
    // that is gone.
    auto read = std::make_shared<UsbReadContext>();
    read->completion = std::make_shared<TransferCompletion>(read_group);
    read->message_id = message.Id();
    {
        std::lock_guard lock(reads_mutex);
        read->transfer = response->BeginBufferedTransfer(read->buffer.data(), static_cast<int>(read->buffer.size()),
                                                         read->completion);
        if (read->transfer) reads.push_back(read);
    }
    reads_cv.notify_all();

    auto written = std::make_shared<TransferCompletion>();
    TransferContext context = command->BeginBufferedTransfer(padded.data(), static_cast<int>(padded.size()), written);
    WriteOutcome outcome = WriteOutcome::Written;
    int length = static_cast<int>(padded.size());
    if (!context) {
        outcome = WriteOutcome::Failed;
        length = 0;
    } else {
        for (;;) {
            const auto now = Clock::now();
            if (written->IsSignalled()) break;
            if (command->UsbStatus() != 0 || command->SystemStatus() != 0) {
                outcome = WriteOutcome::Failed;
                break;
            }
            if (now > deadline) {
                outcome = WriteOutcome::TimedOut;
                command->AbortTransfers();
                written->Wait(kAbortGrace);
                break;
            }
            written->Wait(std::min<std::chrono::milliseconds>(
                kSenderSlice,
                std::chrono::ceil<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1)));
        }
        const bool finished = command->FinishTransfer(padded.data(), length, *written, context);
        if (outcome == WriteOutcome::Written && !finished) outcome = WriteOutcome::Failed;
    }
    // A request the device did not take whole gets no answer: its read
    // would take the next message's. Take it back, unless it has already
    // ended (then it carries an answer, which the receiver drops with
    // the failed message).
    if (read->transfer && length != static_cast<int>(padded.size())) {
        response->AbortTransfer(read->transfer);
    }
    return outcome;
}

void CM_CYUSB::Impl::Receive(ITransportSink& sink) {
    std::uint64_t seen_listed = 0;
    {
        std::unique_lock lock(reads_mutex);
        reads_cv.wait_for(lock, kReceiverPeriod, [&] { return !reads.empty() || !owner.IsOpen(); });
        snapshot.assign(reads.begin(), reads.end());
        seen_listed = listed;
    }
    if (snapshot.empty()) return;
    completions.clear();
    for (const auto& read : snapshot) completions.push_back(read->completion.get());
    if (read_group->WaitAny(completions, kReadSlice) < 0) {
        snapshot.clear();
        return;
    }

    // Reads end in the order the device answers, which is the order of
    // the writes; each goes to the message it was queued for.
    bool unlisted = false;
    for (const auto& read : snapshot) {
        if (!read->completion->IsSignalled()) continue;
        int length = static_cast<int>(read->buffer.size());
        TransferContext transfer = read->transfer;
        const bool ok = response->FinishTransfer(read->buffer.data(), length, *read->completion, transfer);
        if (ok && length > 0) {
            const std::span<const std::uint8_t> bytes(read->buffer.data(), static_cast<std::size_t>(length));
            if (!sink.MessageBytes(read->message_id, bytes)) {
                // The sender has not listed the message yet; try again once it has.
                unlisted = true;
                continue;
            }
        }
        // A read that failed (cancelled, device gone) carries nothing;
        // its message ends by its own timeout.
        std::lock_guard lock(reads_mutex);
        std::erase(reads, read);
    }
    snapshot.clear();
    if (unlisted) {
        std::unique_lock lock(reads_mutex);
        reads_cv.wait_for(lock, kReadSlice, [&] { return listed != seen_listed || !owner.IsOpen(); });
    }
}

bool CM_CYUSB::Impl::ReceiveInterrupt(ITransportSink& sink) {
    if (interrupt == nullptr) return false;
    CCyInterruptEndPoint& endpoint = *interrupt;
    std::vector<std::uint8_t>& buffer = interrupt_buffer;
    const auto started = Clock::now();
    auto completion = std::make_shared<TransferCompletion>();
    TransferContext context =
        endpoint.BeginBufferedTransfer(buffer.data(), static_cast<int>(buffer.size()), completion);
    int length = static_cast<int>(buffer.size());
    const bool waited = context && endpoint.WaitForTransfer(*completion);
    const bool finished = context && endpoint.FinishTransfer(buffer.data(), length, *completion, context);
    if (waited && finished && length > 0) {
        sink.Interrupt(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(length)));
        return true;
    }
    // A read that failed at once (device gone) would otherwise spin.
    const auto pause = std::chrono::milliseconds(timings.interrupt_timeout_ms);
    if (Clock::now() - started < pause) {
        std::unique_lock lock(closing_mutex);
        closing_cv.wait_for(lock, pause, [this] { return !owner.IsOpen(); });
    }
    return true;
}

}  // namespace Qel
