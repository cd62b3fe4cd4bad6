// CCyUSBEndPoint and its kinds: one endpoint of an open SuperSpeedDevice,
// running asynchronous transfers with a timeout.
//
// BeginTransfer starts a transfer and binds it to the caller's completion;
// WaitForTransfer waits for it (aborting it when the endpoint timeout and a
// short grace period pass); FinishTransfer takes its result and status words.
// Several transfers may be pending on one endpoint, each with a completion of
// its own. The caller's buffer must stay valid until the transfer has ended
// (its completion is signalled); the layer keeps its own bookkeeping alive
// on its own until then, so dropping a context early is safe.
// Threads: any caller thread; transfers end on the USB event thread, which
// signals completions with no lock of the caller held. Locks: state_->mutex
// guards the pending list and every PendingTransfer's fields; a completion's
// (and its group's) lock is taken inside it, never the other way round. The
// status words and the timeout are atomics, readable from any thread.
//
// An interrupt IN endpoint keeps one read pending until its device closes: a
// WaitForTransfer that times out does not cancel it, and the next Begin call
// on the endpoint takes that same read over (with its result, when it ended
// meanwhile), so a report that arrives between two callers is never lost.
// Its reads always land in the layer's own buffer first. On every endpoint,
// an IN transfer that ended as cancelled but carries data counts as
// completed: the data arrived before the cancel took effect.
// Failures: no context from BeginTransfer, false from the waits and finish,
// the status words (0 = success; set by FinishTransfer, cleared when a
// transfer starts) and LastError (kTransferPending or a negative stack error
// from the last start). Nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "usb/TransferCompletion.h"
#include "usb/UsbBackend.h"
#include "usb/UsbDescriptors.h"

namespace Qel {

// LastError of an endpoint whose last transfer started and has not ended.
inline constexpr int kTransferPending = 1;

// Periods of WaitForTransfer and of closing a device; tests shorten them.
struct UsbTiming {
    // Extra wait after the first abort of a transfer that outlived its timeout.
    std::chrono::milliseconds abort_grace{50};
    // Bound on the wait after the second abort, and on the wait for aborted
    // transfers when a device closes or changes its setting. An aborted
    // transfer always ends, but a stack that lost it must not hold the
    // caller for ever.
    std::chrono::milliseconds abort_bound{5000};
};

// One started transfer; the context BeginTransfer returns.
struct PendingTransfer {
    // Guarded by the endpoint's lock once started (a standing read passes
    // from one caller's completion to the next).
    std::shared_ptr<TransferCompletion> completion;
    std::shared_ptr<UsbPendingTransfer> handle;  // the stack's record while it runs
    bool ended = false;
    UsbTransferResult result;
    std::vector<std::uint8_t> staging;  // buffered form: setup packet and data
    int data_offset = 0;                // where the data starts in staging (8 for control)
    bool copy_back = false;             // buffered IN: FinishTransfer copies the data out
};
using TransferContext = std::shared_ptr<PendingTransfer>;

class CCyUSBEndPoint {
public:
    CCyUSBEndPoint(std::shared_ptr<UsbDeviceIo> device, const EndpointDescriptor& descriptor, UsbTiming timing);
    CCyUSBEndPoint(const CCyUSBEndPoint&) = delete;
    CCyUSBEndPoint& operator=(const CCyUSBEndPoint&) = delete;
    // Aborts whatever is still pending; late completions stay safe.
    virtual ~CCyUSBEndPoint();

    // The caller's buffer is handed to the stack.
    virtual TransferContext BeginDirectTransfer(std::uint8_t* buffer, int length,
                                                const std::shared_ptr<TransferCompletion>& completion);
    // The data is copied into the request (and out again by FinishTransfer).
    virtual TransferContext BeginBufferedTransfer(std::uint8_t* buffer, int length,
                                                  const std::shared_ptr<TransferCompletion>& completion);
    // Kind-specific start; bulk and interrupt endpoints use the direct form.
    virtual TransferContext BeginTransfer(std::uint8_t* buffer, int length,
                                          const std::shared_ptr<TransferCompletion>& completion) = 0;
    // Takes the result of an ended transfer without waiting: length and
    // BytesTransferred become the data bytes moved, the status words are
    // stored, and the context is released. True only when the transfer ended
    // and both status words are 0.
    virtual bool FinishTransfer(std::uint8_t* buffer, int& length, TransferCompletion& completion,
                                TransferContext& context);

    // True once the transfer bound to `completion` has ended: within the
    // timeout, or after an abort and the grace period, or after a second
    // abort. False when it never started or did not end even then. The
    // standing read of an interrupt IN endpoint is not aborted: false after
    // the timeout, and the read goes on.
    bool WaitForTransfer(TransferCompletion& completion);
    // Begin, wait and finish with a completion of its own.
    bool TransferBlock(std::uint8_t* buffer, int& length);
    // Asks the stack to end every pending transfer of this endpoint; returns
    // once the requests are made, not when the transfers have ended.
    void AbortTransfers();
    // The same for the one transfer `context` names, leaving the others of
    // the endpoint alone; nothing happens when it has already ended.
    void AbortTransfer(const TransferContext& context);
    // Waits up to `bound` until no transfer of this endpoint is pending.
    bool WaitIdle(std::chrono::milliseconds bound);

    const EndpointDescriptor& Descriptor() const { return descriptor_; }
    std::uint8_t Address() const { return descriptor_.address; }
    std::uint8_t Attributes() const { return descriptor_.attributes; }
    std::uint8_t Kind() const { return descriptor_.Kind(); }
    bool IsIn() const { return descriptor_.IsIn(); }
    std::uint16_t MaxPacketSize() const { return descriptor_.max_packet_size; }
    std::uint32_t EffectivePacketSize() const { return effective_packet_size_; }
    const CompanionDescriptor& Companion() const { return descriptor_.companion; }

    std::uint32_t TimeOut() const { return timeout_ms_; }
    void SetTimeOut(std::uint32_t milliseconds) { timeout_ms_ = milliseconds; }

    int BytesTransferred() const { return bytes_transferred_; }
    int UsbStatus() const { return usb_status_; }
    int SystemStatus() const { return system_status_; }
    int LastError() const { return last_error_; }

protected:
    // Starts `request` for a context already filled in; records LastError.
    TransferContext Start(UsbTransferRequest request, TransferContext context);

    std::shared_ptr<UsbDeviceIo> device_;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        std::vector<TransferContext> pending;  // guarded by mutex
        // The interrupt IN read kept pending, until a caller finishes it ended.
        TransferContext standing;  // guarded by mutex
    };

    TransferContext BeginStandingRead(int length, const std::shared_ptr<TransferCompletion>& completion);
    // The standing read, bound to `completion`; null when there is none.
    TransferContext TakeStandingRead(const std::shared_ptr<TransferCompletion>& completion);

    EndpointDescriptor descriptor_;
    UsbTiming timing_;
    std::uint32_t effective_packet_size_;
    bool keeps_read_pending_;  // interrupt IN
    std::shared_ptr<State> state_;
    std::atomic<std::uint32_t> timeout_ms_{10000};
    std::atomic<int> bytes_transferred_{0};
    std::atomic<int> usb_status_{0};
    std::atomic<int> system_status_{0};
    std::atomic<int> last_error_{0};
};

// The fields of a control transfer's setup packet; the length field is the
// data length given to BeginTransfer.
struct ControlSetup {
    enum class Direction : std::uint8_t { ToDevice = 0, FromDevice = 1 };

    std::uint8_t target = 0;        // 5 bits: device, interface, endpoint, other
    std::uint8_t request_type = 0;  // 2 bits: standard, class, vendor
    Direction direction = Direction::FromDevice;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;

    // direction << 7 | request type << 5 | target, each cut to its width.
    std::uint8_t RequestTypeByte() const;
};

// A control endpoint (endpoint 0 of every device). Transfers are buffered:
// the setup packet and the data travel in one request, and the stack is
// given the timeout in whole seconds.
class CCyControlEndPoint : public CCyUSBEndPoint {
public:
    using CCyUSBEndPoint::CCyUSBEndPoint;
    // Endpoint 0 with the device descriptor's packet size.
    CCyControlEndPoint(std::shared_ptr<UsbDeviceIo> device, std::uint8_t max_packet_size, UsbTiming timing);

    TransferContext BeginTransfer(std::uint8_t* buffer, int length,
                                  const std::shared_ptr<TransferCompletion>& completion) override;

    ControlSetup setup;  // set by the caller before BeginTransfer
};

class CCyBulkEndPoint : public CCyUSBEndPoint {
public:
    using CCyUSBEndPoint::CCyUSBEndPoint;
    TransferContext BeginTransfer(std::uint8_t* buffer, int length,
                                  const std::shared_ptr<TransferCompletion>& completion) override;
};

class CCyInterruptEndPoint : public CCyUSBEndPoint {
public:
    using CCyUSBEndPoint::CCyUSBEndPoint;
    TransferContext BeginTransfer(std::uint8_t* buffer, int length,
                                  const std::shared_ptr<TransferCompletion>& completion) override;
};

// Splits a transfer into packets of the effective packet size, the last
// one partial. Not used by the SuperSpeed transport.
class CCyIsocEndPoint : public CCyUSBEndPoint {
public:
    using CCyUSBEndPoint::CCyUSBEndPoint;
    TransferContext BeginTransfer(std::uint8_t* buffer, int length,
                                  const std::shared_ptr<TransferCompletion>& completion) override;
};

// The endpoint object of a descriptor's kind.
std::unique_ptr<CCyUSBEndPoint> MakeEndPoint(std::shared_ptr<UsbDeviceIo> device, const EndpointDescriptor& descriptor,
                                             UsbTiming timing);

}  // namespace Qel
