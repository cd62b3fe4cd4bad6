// UsbBackend and UsbDeviceIo: what the access layer needs from a USB stack.
//
// SuperSpeedDevice and its endpoints are written against these two
// interfaces; LibusbBackend realises them on libusb-1.0, and tests put a
// scripted stack in its place. UsbBackend lists and opens candidate devices;
// UsbDeviceIo is one open device with its candidate interface claimed.
// Threads: SuperSpeedDevice calls a backend from the thread that owns it; an
// open device's Submit and Cancel come from any caller thread. The `ended`
// callback of a transfer runs once, on the stack's own event thread, with no
// stack lock held; it must not call Submit or Cancel of the same transfer.
// Failures are negative error numbers (libusb_error values); nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace Qel {

// Error numbers of the stack (they are libusb's own values).
inline constexpr int kUsbErrorIo = -1;
inline constexpr int kUsbErrorInvalidParam = -2;
inline constexpr int kUsbErrorAccess = -3;
inline constexpr int kUsbErrorNoDevice = -4;
inline constexpr int kUsbErrorNotFound = -5;
inline constexpr int kUsbErrorBusy = -6;
inline constexpr int kUsbErrorTimeout = -7;
inline constexpr int kUsbErrorOverflow = -8;
inline constexpr int kUsbErrorPipe = -9;
inline constexpr int kUsbErrorInterrupted = -10;
inline constexpr int kUsbErrorNoMem = -11;
inline constexpr int kUsbErrorNotSupported = -12;
inline constexpr int kUsbErrorOther = -99;

// Status of an ended transfer: 0 completed, else why it ended.
enum class UsbTransferStatus : int {
    Completed = 0,
    Error = 1,
    TimedOut = 2,
    Cancelled = 3,
    Stall = 4,
    NoDevice = 5,
    Overflow = 6,
};

struct UsbTransferResult {
    UsbTransferStatus status = UsbTransferStatus::Error;
    int actual_length = 0;  // data bytes moved (after the setup packet of a control transfer)
};

struct UsbTransferRequest {
    std::uint8_t endpoint = 0;            // address, bit 7 set for IN
    std::uint8_t kind = 0;                // endpoint kind: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    std::uint8_t* buffer = nullptr;       // control: the 8-byte setup packet, then the data
    int length = 0;                       // bytes in buffer
    std::uint32_t timeout_ms = 0;         // the stack's own limit; 0 = none
    std::vector<int> iso_packet_lengths;  // isochronous only
};

// One submitted transfer as the stack knows it; Cancel takes it back.
class UsbPendingTransfer {
public:
    virtual ~UsbPendingTransfer() = default;
};

class UsbDeviceIo {
public:
    using Ended = std::function<void(const UsbTransferResult&)>;

    virtual ~UsbDeviceIo() = default;

    // A standard GET_DESCRIPTOR read into `into`; bytes read or an error.
    virtual int ReadDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t language,
                               std::span<std::uint8_t> into) = 0;
    // 2 high speed, 4 super speed (or faster), other values for slower buses.
    virtual int BusSpeed() = 0;
    virtual int BusAddress() = 0;
    // bConfigurationValue of the active configuration, or an error.
    virtual int ActiveConfiguration() = 0;
    // The interface this device was opened for (claimed), and its current
    // alternate setting as the device reports it (an error when unknown).
    virtual std::uint8_t ClaimedInterface() = 0;
    virtual int CurrentAltSetting() = 0;
    virtual int SelectAltSetting(std::uint8_t alternate_setting) = 0;
    virtual int Reset() = 0;

    // Starts a transfer; `ended` runs once when it ends for any reason.
    // Returns the handle for Cancel, or nothing (with `error` set) when the
    // transfer could not be started, and then `ended` never runs.
    virtual std::shared_ptr<UsbPendingTransfer> Submit(const UsbTransferRequest& request, Ended ended, int& error) = 0;
    // Asks the stack to end the transfer early; it still ends through
    // `ended`. Returns 0, or an error when it had already ended. The caller
    // guarantees that `ended` has not yet returned (the stack frees its own
    // record of the transfer after that).
    virtual int Cancel(UsbPendingTransfer& transfer) = 0;
};

class UsbBackend {
public:
    virtual ~UsbBackend() = default;

    // Candidate devices present now, in a stable order.
    virtual int DeviceCount() = 0;
    // Opens the index-th candidate and claims its candidate interface; an
    // interface a kernel driver holds is never detached or claimed.
    virtual std::unique_ptr<UsbDeviceIo> Open(int index, int& error) = 0;
};

}  // namespace Qel
