// A scripted USB stack for the access layer's tests: devices are descriptor
// tables in memory, transfers end when the test says so (or by the rule set
// for them), and every call the layer makes is counted.
//
// Transfers end on the fake's own event thread, as with a real stack, so a
// test may wait on the calling side while the fake ends them. The state is
// shared between the backend the device owns and the test that steers it.
// Locks: mutex_ guards everything here; `ended` callbacks run without it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tests/usb/DescriptorBytes.h"
#include "usb/UsbBackend.h"
#include "usb/UsbDescriptors.h"

namespace QelTest {

struct FakeDeviceModel {
    std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> descriptors;  // (type, index) to bytes
    int open_error = 0;                                                  // Open fails with this when not 0
    int speed = 4;
    int address = 7;
    int active_configuration = 1;
    std::uint8_t claimed_interface = 0;
    int current_alt_setting = 0;  // negative: the device does not say
    int select_result = 0;
    bool configuration_unreadable_until_reset = false;  // its reads fail until Reset
};

// How a submitted transfer ends without the test's help.
enum class EndRule { Never, AtOnce, FirstCancel, SecondCancel, ThirdCancel, SubmitFails };

struct FakeTransfer {
    Qel::UsbTransferRequest request;
    Bytes setup;  // first 8 bytes of a control request's buffer
    Qel::UsbDeviceIo::Ended ended;
    EndRule rule = EndRule::Never;
    int cancels = 0;
    bool ended_queued = false;
};

class FakeUsbState {
public:
    FakeUsbState();
    ~FakeUsbState();
    FakeUsbState(const FakeUsbState&) = delete;
    FakeUsbState& operator=(const FakeUsbState&) = delete;

    std::vector<FakeDeviceModel> devices;  // set before use; read under no lock by the backend
    EndRule next_rule = EndRule::Never;

    // Ends transfer `index` with `status`, giving IN transfers `data`.
    void End(std::size_t index, Qel::UsbTransferStatus status, const Bytes& data = {});
    bool WaitForSubmits(std::size_t count);

    std::size_t Submits() const;
    FakeTransfer Transfer(std::size_t index) const;  // a copy, without its callback
    int Cancels() const;
    int SelectCalls() const;
    int LastSelected() const;  // the setting of the last SelectAltSetting; -1 before any
    int ResetCalls() const;
    int DescriptorReads() const;
    int Opens() const;

    // Called by the fake backend and device.
    std::shared_ptr<Qel::UsbPendingTransfer> Submit(const Qel::UsbTransferRequest& request,
                                                    Qel::UsbDeviceIo::Ended ended, int& error);
    int Cancel(std::size_t index);

private:
    void QueueEnd(std::size_t index, Qel::UsbTransferStatus status, Bytes data = {});  // mutex_ held
    void Run();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FakeTransfer> transfers_;
    std::deque<std::function<void()>> to_run_;
    bool stop_ = false;
    int cancels_ = 0;
    int select_calls_ = 0;
    int last_selected_ = -1;
    int reset_calls_ = 0;
    int descriptor_reads_ = 0;
    int opens_ = 0;
    std::thread events_;

    friend class FakeDeviceIo;
    friend class FakeBackend;
};

class FakeBackend : public Qel::UsbBackend {
public:
    explicit FakeBackend(std::shared_ptr<FakeUsbState> state) : state_(std::move(state)) {}
    int DeviceCount() override { return static_cast<int>(state_->devices.size()); }
    std::unique_ptr<Qel::UsbDeviceIo> Open(int index, int& error) override;

private:
    std::shared_ptr<FakeUsbState> state_;
};

// A device description: the Qel interface in `config`, USB `bcd_usb`.
FakeDeviceModel QelDevice(const Bytes& config, std::uint16_t bcd_usb = 0x0320);

}  // namespace QelTest
