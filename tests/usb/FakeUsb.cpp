/*
 * Implements the scripted USB stack: a device io object answers descriptor reads and setting
 * queries from its FakeDeviceModel and passes submits and cancels to the shared FakeUsbState. The
 * state stores every transfer, ends it at once, on enough cancels, or when the test calls End,
 * according to its EndRule. Each end fills a result, then queues the transfer's `ended` callback
 * for the state's own thread, which runs it without the mutex. Counters record the calls made, for
 * tests to read back.
 */
#include "tests/usb/FakeUsb.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace QelTest {

using Qel::UsbTransferStatus;

namespace {

// Bounds WaitForSubmits so a test whose submits never come fails instead of hanging.
constexpr auto kGenerousBound = std::chrono::seconds(10);

// Holds only the transfer's index, which is how Cancel finds its record.
class FakePending : public Qel::UsbPendingTransfer {
public:
    explicit FakePending(std::size_t index) : index(index) {}
    std::size_t index;
};

}  // namespace

class FakeDeviceIo : public Qel::UsbDeviceIo {
public:
    FakeDeviceIo(std::shared_ptr<FakeUsbState> state, FakeDeviceModel& model)
        : state_(std::move(state)), model_(model) {}

    // Every read is counted, failing ones too. A short buffer gets the leading bytes, and the
    // count copied is returned.
    int ReadDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t, std::span<std::uint8_t> into) override {
        {
            std::lock_guard lock(state_->mutex_);
            ++state_->descriptor_reads_;
        }
        const auto found = model_.descriptors.find({type, index});
        if (found == model_.descriptors.end() ||
            (type == Qel::kDescriptorConfiguration && model_.configuration_unreadable_until_reset)) {
            return Qel::kUsbErrorPipe;
        }
        const std::size_t n = std::min(found->second.size(), into.size());
        std::copy_n(found->second.begin(), n, into.begin());
        return static_cast<int>(n);
    }
    int BusSpeed() override { return model_.speed; }
    int BusAddress() override { return model_.address; }
    int ActiveConfiguration() override { return model_.active_configuration; }
    std::uint8_t ClaimedInterface() override { return model_.claimed_interface; }
    int CurrentAltSetting() override { return model_.current_alt_setting; }
    // The call and setting are recorded even when select_result makes it fail; the model changes
    // only on success.
    int SelectAltSetting(std::uint8_t alt) override {
        {
            std::lock_guard lock(state_->mutex_);
            ++state_->select_calls_;
            state_->last_selected_ = alt;
        }
        if (model_.select_result == 0) {
            model_.current_alt_setting = alt;
        }
        return model_.select_result;
    }
    int Reset() override {
        std::lock_guard lock(state_->mutex_);
        ++state_->reset_calls_;
        model_.configuration_unreadable_until_reset = false;
        return 0;
    }
    std::shared_ptr<Qel::UsbPendingTransfer> Submit(const Qel::UsbTransferRequest& request, Ended ended,
                                                    int& error) override {
        return state_->Submit(request, std::move(ended), error);
    }
    int Cancel(Qel::UsbPendingTransfer& transfer) override {
        return state_->Cancel(static_cast<FakePending&>(transfer).index);
    }

private:
    std::shared_ptr<FakeUsbState> state_;
    FakeDeviceModel& model_;
};

// events_ is the last member declared, so the mutex, queue and flags exist before the thread
// enters Run.
FakeUsbState::FakeUsbState() : events_([this] { Run(); }) {}

// Sets stop_ under the lock so Run cannot miss it between its check and its wait.
FakeUsbState::~FakeUsbState() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    events_.join();
}

void FakeUsbState::Run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !to_run_.empty(); });
        // Returns only once the queue is empty, so callbacks queued before stopping still run.
        if (to_run_.empty()) {
            return;
        }
        auto job = std::move(to_run_.front());
        to_run_.pop_front();
        // Unlocked around the job so callbacks can call Submit, Cancel or End, which take mutex_.
        lock.unlock();
        job();
        lock.lock();
    }
}

// The caller holds mutex_. The first end wins; later ends and cancels of the same transfer are
// ignored.
void FakeUsbState::QueueEnd(std::size_t index, UsbTransferStatus status, Bytes data) {
    FakeTransfer& t = transfers_[index];
    if (t.ended_queued) {
        return;
    }
    t.ended_queued = true;
    Qel::UsbTransferResult result;
    result.status = status;
    // A control transfer's buffer starts with its 8-byte setup, and data follows it.
    const int offset = t.request.kind == Qel::kEndpointControl ? 8 : 0;
    // IN is known from bit 7 of the endpoint or of the setup. Data is clipped to the room left: a
    // control IN of length 72 has room 64, so 100 bytes give 64.
    if ((t.request.endpoint & 0x80) != 0 || (t.setup.size() == 8 && (t.setup[0] & 0x80) != 0)) {
        const int room = t.request.length - offset;
        result.actual_length = std::min(static_cast<int>(data.size()), room);
        if (result.actual_length > 0) {
            std::memcpy(t.request.buffer + offset, data.data(), static_cast<std::size_t>(result.actual_length));
        }
    } else if (status == UsbTransferStatus::Completed) {
        result.actual_length = t.request.length - offset;
    }
    // The callback leaves the record, so it runs once and only on the event thread.
    auto ended = std::move(t.ended);
    to_run_.push_back([ended = std::move(ended), result] { ended(result); });
    changed_.notify_all();
}

void FakeUsbState::End(std::size_t index, UsbTransferStatus status, const Bytes& data) {
    std::lock_guard lock(mutex_);
    QueueEnd(index, status, data);
}

bool FakeUsbState::WaitForSubmits(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerousBound, [&] { return transfers_.size() >= count; });
}

std::size_t FakeUsbState::Submits() const {
    std::lock_guard lock(mutex_);
    return transfers_.size();
}

FakeTransfer FakeUsbState::Transfer(std::size_t index) const {
    std::lock_guard lock(mutex_);
    FakeTransfer copy;
    copy.request = transfers_.at(index).request;
    copy.setup = transfers_.at(index).setup;
    copy.rule = transfers_.at(index).rule;
    copy.cancels = transfers_.at(index).cancels;
    copy.ended_queued = transfers_.at(index).ended_queued;
    return copy;
}

int FakeUsbState::Cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
}
int FakeUsbState::SelectCalls() const {
    std::lock_guard lock(mutex_);
    return select_calls_;
}

int FakeUsbState::LastSelected() const {
    std::lock_guard lock(mutex_);
    return last_selected_;
}
int FakeUsbState::ResetCalls() const {
    std::lock_guard lock(mutex_);
    return reset_calls_;
}
int FakeUsbState::DescriptorReads() const {
    std::lock_guard lock(mutex_);
    return descriptor_reads_;
}
int FakeUsbState::Opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

std::shared_ptr<Qel::UsbPendingTransfer> FakeUsbState::Submit(const Qel::UsbTransferRequest& request,
                                                              Qel::UsbDeviceIo::Ended ended, int& error) {
    std::lock_guard lock(mutex_);
    // A failed submit stores no record, so Submits does not count it.
    if (next_rule == EndRule::SubmitFails) {
        error = Qel::kUsbErrorNoDevice;
        return nullptr;
    }
    FakeTransfer t;
    t.request = request;
    if (request.kind == Qel::kEndpointControl && request.length >= 8) {
        t.setup.assign(request.buffer, request.buffer + 8);
    }
    t.ended = std::move(ended);
    t.rule = next_rule;
    transfers_.push_back(std::move(t));
    const std::size_t index = transfers_.size() - 1;
    // Queued under the same lock before Submit returns; an IN transfer ends this way with no data.
    if (next_rule == EndRule::AtOnce) {
        QueueEnd(index, UsbTransferStatus::Completed);
    }
    changed_.notify_all();
    error = 0;
    return std::make_shared<FakePending>(index);
}

// Every call is counted, including calls for transfers already ended, which answer not-found
// without raising their own count.
int FakeUsbState::Cancel(std::size_t index) {
    std::lock_guard lock(mutex_);
    ++cancels_;
    FakeTransfer& t = transfers_.at(index);
    if (t.ended_queued) {
        return Qel::kUsbErrorNotFound;
    }
    ++t.cancels;
    // Never and AtOnce transfers are not ended by any number of cancels.
    const int needed = t.rule == EndRule::FirstCancel    ? 1
                       : t.rule == EndRule::SecondCancel ? 2
                       : t.rule == EndRule::ThirdCancel  ? 3
                                                         : 0;
    if (needed != 0 && t.cancels >= needed) {
        QueueEnd(index, UsbTransferStatus::Cancelled);
    }
    return 0;
}

// Counted even when the open fails.
std::unique_ptr<Qel::UsbDeviceIo> FakeBackend::Open(int index, int& error) {
    {
        std::lock_guard lock(state_->mutex_);
        ++state_->opens_;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= state_->devices.size()) {
        error = Qel::kUsbErrorNotFound;
        return nullptr;
    }
    FakeDeviceModel& model = state_->devices[static_cast<std::size_t>(index)];
    if (model.open_error != 0) {
        error = model.open_error;
        return nullptr;
    }
    error = 0;
    // The device io keeps a reference into `devices`, so the vector must not grow after an Open.
    return std::make_unique<FakeDeviceIo>(state_, model);
}

FakeDeviceModel QelDevice(const Bytes& config, std::uint16_t bcd_usb) {
    FakeDeviceModel m;
    // A USB 3 device's endpoint-0 size is given as an exponent, 9 for 512 bytes; older ones give
    // 64 directly.
    m.descriptors[{0x01, 0}] = DeviceDescriptorBytes(bcd_usb, bcd_usb >= 0x0300 ? 9 : 64, 1);
    // String index 0 is the language table; 0x0409 is US English.
    m.descriptors[{0x03, 0}] = LanguageBytes({0x0409});
    m.descriptors[{0x03, 1}] = StringBytes(u"Qel");
    m.descriptors[{0x03, 2}] = StringBytes(u"SuperSpeed");
    m.descriptors[{0x03, 3}] = StringBytes(u"ABC123");
    m.descriptors[{0x0F, 0}] = BosBytes();
    m.descriptors[{0x02, 0}] = config;
    return m;
}

}  // namespace QelTest
