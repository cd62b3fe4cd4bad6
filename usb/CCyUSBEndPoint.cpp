/*
 * Runs USB transfers on one endpoint asynchronously. Each Begin form fills a PendingTransfer and
 * hands it to Start, which submits it to the device and adds it to a pending list shared, through
 * a weak pointer, with the ended callback. That callback runs on the event thread: it stores the
 * result, signals the caller's completion and drops the transfer from the list. WaitForTransfer
 * waits on that completion and aborts after the timeout; FinishTransfer then copies buffered data
 * out and sets the status words. Interrupt IN endpoints keep one standing read that passes from
 * caller to caller.
 */
#include "usb/CCyUSBEndPoint.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Qel {

namespace {

// Control transfers put the setup packet at the front of their staging buffer, so their data
// starts at this offset.
constexpr int kSetupPacketLength = 8;

// Completed maps to 0; Error, and any value not listed, falls through to kUsbErrorIo.
int SystemStatusOf(UsbTransferStatus status) {
    switch (status) {
        case UsbTransferStatus::Completed:
            return 0;
        case UsbTransferStatus::TimedOut:
            return kUsbErrorTimeout;
        case UsbTransferStatus::Cancelled:
            return kUsbErrorInterrupted;
        case UsbTransferStatus::Stall:
            return kUsbErrorPipe;
        case UsbTransferStatus::NoDevice:
            return kUsbErrorNoDevice;
        case UsbTransferStatus::Overflow:
            return kUsbErrorOverflow;
        case UsbTransferStatus::Error:
            break;
    }
    return kUsbErrorIo;
}

// Lets a control endpoint built from only a packet size use the common constructor; 7 is the
// standard length of an endpoint descriptor.
EndpointDescriptor EndpointZero(std::uint8_t max_packet_size) {
    EndpointDescriptor d;
    d.length = 7;
    d.type = kDescriptorEndpoint;
    d.address = 0;
    d.attributes = kEndpointControl;
    d.max_packet_size = max_packet_size;
    return d;
}

}  // namespace

// The effective packet size is computed once here, and only an interrupt IN endpoint keeps a read
// standing.
CCyUSBEndPoint::CCyUSBEndPoint(std::shared_ptr<UsbDeviceIo> device, const EndpointDescriptor& descriptor,
                               UsbTiming timing)
    : device_(std::move(device)),
      descriptor_(descriptor),
      timing_(timing),
      effective_packet_size_(Qel::EffectivePacketSize(descriptor)),
      keeps_read_pending_(descriptor.Kind() == kEndpointInterrupt && descriptor.IsIn()),
      state_(std::make_shared<State>()) {}

// Pending transfers may still end after this; their callbacks then find the weak state expired and
// touch only their own record.
CCyUSBEndPoint::~CCyUSBEndPoint() {
    AbortTransfers();
}

// On bad input or a failed submit, the completion is marked as a failed start, so that
// WaitForTransfer returns false at once instead of waiting out the timeout.
TransferContext CCyUSBEndPoint::Start(UsbTransferRequest request, TransferContext context) {
    if (!device_ || request.length < 0 || (request.buffer == nullptr && request.length > 0)) {
        last_error_ = kUsbErrorInvalidParam;
        context->completion->MarkStarted(true);
        return nullptr;
    }
    // Cleared before Submit, because the ended callback may signal it as soon as the stack has the
    // request.
    context->completion->Reset();
    // The lock is held across Submit so that a transfer ending at once on the
    // event thread finds itself in the pending list, and so that Cancel never
    // meets a transfer whose record the stack has already freed.
    std::lock_guard lock(state_->mutex);
    int error = 0;
    // The ended callback keeps the state alive: it may run after this object.
    std::weak_ptr<State> weak_state = state_;
    // The callback holds its own reference to the record, so the record outlives a caller that
    // drops its context early.
    TransferContext record = context;
    auto ended = [weak_state, record](const UsbTransferResult& result) {
        // Succeeds only while the endpoint's state is alive; the lock it then takes is the one
        // Start holds, so the callback waits until the transfer is in the pending list.
        if (auto state = weak_state.lock()) {
            // Signalled before the transfer leaves the pending list, so that
            // an endpoint found idle has signalled every completion.
            std::lock_guard guard(state->mutex);
            record->ended = true;
            record->result = result;
            // With the handle gone, AbortTransfers and AbortTransfer skip this record.
            record->handle.reset();
            record->completion->Signal();
            std::erase(state->pending, record);
            state->idle.notify_all();
        } else {
            // No state is left and no pending list to update, so the record is filled without a
            // lock.
            record->ended = true;
            record->result = result;
            record->completion->Signal();
        }
    };
    context->handle = device_->Submit(request, std::move(ended), error);
    if (!context->handle) {
        // Falls back to kUsbErrorOther when Submit failed without giving an error code.
        last_error_ = error != 0 ? error : kUsbErrorOther;
        context->completion->MarkStarted(true);
        return nullptr;
    }
    state_->pending.push_back(context);
    last_error_ = kTransferPending;
    // A caller that watches the status words while this transfer runs must
    // not see the failure of an earlier one.
    usb_status_ = 0;
    system_status_ = 0;
    context->completion->MarkStarted(false);
    return context;
}

// Rebinds the running read to the new caller's completion. If it has already ended, the completion
// is signalled at once, so that the caller's wait returns true and FinishTransfer collects the
// result.
TransferContext CCyUSBEndPoint::TakeStandingRead(const std::shared_ptr<TransferCompletion>& completion) {
    std::lock_guard lock(state_->mutex);
    const TransferContext standing = state_->standing;
    if (!standing) return nullptr;
    // The read goes on for the new caller; what it brought, if it has already
    // ended, is waiting for this caller's FinishTransfer.
    completion->Reset();
    completion->MarkStarted(false);
    standing->completion = completion;
    if (standing->ended) completion->Signal();
    last_error_ = standing->ended ? 0 : kTransferPending;
    return standing;
}

TransferContext CCyUSBEndPoint::BeginStandingRead(int length, const std::shared_ptr<TransferCompletion>& completion) {
    // Here the completion exists, so it is marked as a failed start, unlike the null-completion
    // case in the Begin forms.
    if (length < 0) {
        last_error_ = kUsbErrorInvalidParam;
        completion->MarkStarted(true);
        return nullptr;
    }
    // When a read is already standing, it is handed over as it is, and `length` is not used.
    if (TransferContext standing = TakeStandingRead(completion)) return standing;
    // The read lands in the layer's own buffer, which lives as long as the
    // read: its caller may have gone by the time a report arrives.
    auto context = std::make_shared<PendingTransfer>();
    context->completion = completion;
    // Zero-filled staging of the requested length; copy_back is set even though the endpoint's
    // direction is not checked here.
    context->staging.assign(static_cast<std::size_t>(length), 0);
    context->copy_back = true;
    UsbTransferRequest request;
    request.endpoint = descriptor_.address;
    request.kind = descriptor_.Kind();
    request.buffer = context->staging.data();
    request.length = length;
    TransferContext started = Start(std::move(request), std::move(context));
    if (started) {
        std::lock_guard lock(state_->mutex);
        state_->standing = started;
    }
    return started;
}

TransferContext CCyUSBEndPoint::BeginDirectTransfer(std::uint8_t* buffer, int length,
                                                    const std::shared_ptr<TransferCompletion>& completion) {
    // With no completion to mark, it just returns null; the buffer and length are checked later,
    // in Start.
    if (!completion) {
        last_error_ = kUsbErrorInvalidParam;
        return nullptr;
    }
    // For an interrupt IN endpoint, the caller's buffer is not passed to the stack: FinishTransfer
    // copies the data into it from staging.
    if (keeps_read_pending_) return BeginStandingRead(length, completion);
    auto context = std::make_shared<PendingTransfer>();
    context->completion = completion;
    UsbTransferRequest request;
    request.endpoint = descriptor_.address;
    request.kind = descriptor_.Kind();
    request.buffer = buffer;
    request.length = length;
    return Start(std::move(request), std::move(context));
}

TransferContext CCyUSBEndPoint::BeginBufferedTransfer(std::uint8_t* buffer, int length,
                                                      const std::shared_ptr<TransferCompletion>& completion) {
    if (!completion || length < 0 || (buffer == nullptr && length > 0)) {
        last_error_ = kUsbErrorInvalidParam;
        return nullptr;
    }
    if (keeps_read_pending_) return BeginStandingRead(length, completion);
    auto context = std::make_shared<PendingTransfer>();
    context->completion = completion;
    // Copies the caller's bytes even for IN, where the device overwrites them; only IN copies
    // back.
    context->staging.assign(buffer, buffer + length);
    context->copy_back = IsIn();
    UsbTransferRequest request;
    request.endpoint = descriptor_.address;
    request.kind = descriptor_.Kind();
    request.buffer = context->staging.data();
    request.length = length;
    return Start(std::move(request), std::move(context));
}

bool CCyUSBEndPoint::FinishTransfer(std::uint8_t* buffer, int& length, TransferCompletion& completion,
                                    TransferContext& context) {
    (void)completion;  // the context knows its own completion
    // A null context, whether from a failed begin or an earlier finish, yields zero bytes and
    // false.
    if (!context) {
        length = 0;
        bytes_transferred_ = 0;
        return false;
    }
    UsbTransferResult result;
    bool ended = false;
    {
        std::lock_guard lock(state_->mutex);
        ended = context->ended;
        result = context->result;
        // A standing read is taken by the caller that finishes it ended;
        // one still running stays with the endpoint for the next caller.
        if (ended && state_->standing == context) state_->standing.reset();
    }
    if (!ended) {
        // Still running: nothing to take. The transfer keeps its own record
        // until it ends, so releasing the caller's context here is safe.
        length = 0;
        bytes_transferred_ = 0;
        // Reports busy to a caller that finishes a transfer which is still running, for example
        // after a timed-out interrupt IN wait.
        system_status_ = kUsbErrorBusy;
        context.reset();
        return false;
    }
    // Bounded by the caller's length: an actual length of 64 with a length of 16 gives 16, and a
    // negative length gives 0.
    const int moved = std::clamp(result.actual_length, 0, std::max(0, length));
    // Direct transfers already landed in the caller's buffer, so only buffered IN transfers are
    // copied here, starting past any setup packet.
    if (context->copy_back && buffer != nullptr && moved > 0) {
        std::memcpy(buffer, context->staging.data() + context->data_offset, static_cast<std::size_t>(moved));
    }
    length = moved;
    bytes_transferred_ = moved;
    // Data in a transfer that ended as cancelled arrived before the cancel
    // took effect (the host controller completed the transfer while the
    // cancel was on its way): it is the device's, and as good as any.
    const bool completed_anyway = result.status == UsbTransferStatus::Cancelled && moved > 0 && IsIn();
    const UsbTransferStatus status = completed_anyway ? UsbTransferStatus::Completed : result.status;
    usb_status_ = static_cast<int>(status);
    system_status_ = SystemStatusOf(status);
    context.reset();
    return usb_status_ == 0 && system_status_ == 0;
}

bool CCyUSBEndPoint::WaitForTransfer(TransferCompletion& completion) {
    if (completion.StartFailed()) {
        return false;
    }
    // The timeout is read at each wait, so a SetTimeOut call applies to the next wait.
    if (completion.Wait(std::chrono::milliseconds(timeout_ms_.load()))) {
        return true;
    }
    if (keeps_read_pending_) {
        // A report may come at any time: the read stays pending for the next
        // caller instead of being cancelled, which could lose one.
        return false;
    }
    // With the defaults, a transfer that never ends holds the caller for about 10000 + 50 + 5000
    // ms before this returns false.
    AbortTransfers();
    if (completion.Wait(timing_.abort_grace)) {
        return true;
    }
    AbortTransfers();
    return completion.Wait(timing_.abort_bound);
}

bool CCyUSBEndPoint::TransferBlock(std::uint8_t* buffer, int& length) {
    auto completion = std::make_shared<TransferCompletion>();
    TransferContext context = BeginTransfer(buffer, length, completion);
    if (!context) {
        length = 0;
        return false;
    }
    // Finished even after a failed wait, so that the context is released and the status words show
    // what happened (busy when the transfer is still running).
    const bool waited = WaitForTransfer(*completion);
    const bool finished = FinishTransfer(buffer, length, *completion, context);
    return waited && finished;
}

void CCyUSBEndPoint::AbortTransfers() {
    if (!device_) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    // Records whose handle is gone have already ended, so they are skipped.
    for (const auto& transfer : state_->pending) {
        if (transfer->handle) {
            device_->Cancel(*transfer->handle);
        }
    }
}

void CCyUSBEndPoint::AbortTransfer(const TransferContext& context) {
    if (!device_ || !context) {
        return;
    }
    std::lock_guard lock(state_->mutex);
    for (const auto& transfer : state_->pending) {
        if (transfer == context && transfer->handle) {
            device_->Cancel(*transfer->handle);
        }
    }
}

bool CCyUSBEndPoint::WaitIdle(std::chrono::milliseconds bound) {
    std::unique_lock lock(state_->mutex);
    // The predicate is checked under the lock, and every ended callback notifies after it erases,
    // so no wakeup is missed.
    return state_->idle.wait_for(lock, bound, [&] { return state_->pending.empty(); });
}

// --- Kinds ------------------------------------------------------------------

std::uint8_t ControlSetup::RequestTypeByte() const {
    // For example, FromDevice with request type 2 and target 0 gives 0x80 | 0x40 = 0xC0.
    return static_cast<std::uint8_t>((static_cast<unsigned>(direction) & 1u) << 7 | (request_type & 3u) << 5 |
                                     (target & 0x1Fu));
}

CCyControlEndPoint::CCyControlEndPoint(std::shared_ptr<UsbDeviceIo> device, std::uint8_t max_packet_size,
                                       UsbTiming timing)
    : CCyUSBEndPoint(std::move(device), EndpointZero(max_packet_size), timing) {}

TransferContext CCyControlEndPoint::BeginTransfer(std::uint8_t* buffer, int length,
                                                  const std::shared_ptr<TransferCompletion>& completion) {
    // The setup packet's length field is 16 bits wide, so a longer data stage cannot be described.
    if (!completion || length < 0 || length > 0xFFFF || (buffer == nullptr && length > 0)) {
        return nullptr;
    }
    auto context = std::make_shared<PendingTransfer>();
    context->completion = completion;
    context->staging.resize(kSetupPacketLength + static_cast<std::size_t>(length));
    std::uint8_t* setup_bytes = context->staging.data();
    setup_bytes[0] = setup.RequestTypeByte();
    setup_bytes[1] = setup.request;
    // The setup fields are little-endian: a value of 0x1234 is sent as 0x34, 0x12.
    setup_bytes[2] = static_cast<std::uint8_t>(setup.value);
    setup_bytes[3] = static_cast<std::uint8_t>(setup.value >> 8);
    setup_bytes[4] = static_cast<std::uint8_t>(setup.index);
    setup_bytes[5] = static_cast<std::uint8_t>(setup.index >> 8);
    setup_bytes[6] = static_cast<std::uint8_t>(length);
    setup_bytes[7] = static_cast<std::uint8_t>(length >> 8);
    const bool in = setup.direction == ControlSetup::Direction::FromDevice;
    // OUT data follows the setup packet; for IN, that space receives the device's data.
    if (!in && length > 0) {
        std::memcpy(setup_bytes + kSetupPacketLength, buffer, static_cast<std::size_t>(length));
    }
    context->data_offset = kSetupPacketLength;
    context->copy_back = in;

    UsbTransferRequest request;
    request.endpoint = Address();
    request.kind = kEndpointControl;
    request.buffer = context->staging.data();
    request.length = kSetupPacketLength + length;
    // The stack takes its timeout here in milliseconds, built from whole seconds.
    request.timeout_ms = ControlTimeoutSeconds(TimeOut()) * 1000;
    return Start(std::move(request), std::move(context));
}

TransferContext CCyBulkEndPoint::BeginTransfer(std::uint8_t* buffer, int length,
                                               const std::shared_ptr<TransferCompletion>& completion) {
    return BeginDirectTransfer(buffer, length, completion);
}

TransferContext CCyInterruptEndPoint::BeginTransfer(std::uint8_t* buffer, int length,
                                                    const std::shared_ptr<TransferCompletion>& completion) {
    return BeginDirectTransfer(buffer, length, completion);
}

TransferContext CCyIsocEndPoint::BeginTransfer(std::uint8_t* buffer, int length,
                                               const std::shared_ptr<TransferCompletion>& completion) {
    const int packet = static_cast<int>(EffectivePacketSize());
    // A zero packet size is rejected, since the split below would then never end.
    if (!completion || packet <= 0 || length < 0 || (buffer == nullptr && length > 0)) {
        return nullptr;
    }
    auto context = std::make_shared<PendingTransfer>();
    context->completion = completion;
    UsbTransferRequest request;
    request.endpoint = Address();
    request.kind = kEndpointIsochronous;
    request.buffer = buffer;
    request.length = length;
    // For example, a length of 100 with 48-byte packets gives packets of 48, 48 and 4 bytes.
    for (int left = length; left > 0; left -= packet) {
        request.iso_packet_lengths.push_back(std::min(left, packet));
    }
    return Start(std::move(request), std::move(context));
}

std::unique_ptr<CCyUSBEndPoint> MakeEndPoint(std::shared_ptr<UsbDeviceIo> device, const EndpointDescriptor& descriptor,
                                             UsbTiming timing) {
    // Any kind other than control, isochronous or bulk gets an interrupt endpoint.
    switch (descriptor.Kind()) {
        case kEndpointControl:
            return std::make_unique<CCyControlEndPoint>(std::move(device), descriptor, timing);
        case kEndpointIsochronous:
            return std::make_unique<CCyIsocEndPoint>(std::move(device), descriptor, timing);
        case kEndpointBulk:
            return std::make_unique<CCyBulkEndPoint>(std::move(device), descriptor, timing);
        default:
            return std::make_unique<CCyInterruptEndPoint>(std::move(device), descriptor, timing);
    }
}

}  // namespace Qel
