/*
 * Implements UsbBackend over libusb. A shared LibusbContext owns the libusb context and a thread
 * that keeps handling its events. CandidateList turns the allowed devices into an ordered index,
 * and Open turns one entry into a LibusbDeviceIo holding an opened handle with one claimed
 * interface. Submit passes a heap CallbackRecord as a transfer's user data; TransferEnded, run
 * from libusb's event handling, converts the result, runs the callback, then frees the record and
 * the transfer. Each LibusbDeviceIo keeps a share of the context, so the event thread and the
 * context outlive every open handle.
 */
#include "usb/LibusbBackend.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <libusb.h>

#include "usb/UsbDescriptors.h"
#include "usb/UsbIdList.h"

namespace Qel {

// Backend error codes are passed through as raw libusb return values in this file, so each named
// constant must equal its libusb counterpart; a mismatch fails the build instead of mislabelling
// errors.
static_assert(kUsbErrorIo == LIBUSB_ERROR_IO && kUsbErrorInvalidParam == LIBUSB_ERROR_INVALID_PARAM &&
              kUsbErrorAccess == LIBUSB_ERROR_ACCESS && kUsbErrorNoDevice == LIBUSB_ERROR_NO_DEVICE &&
              kUsbErrorNotFound == LIBUSB_ERROR_NOT_FOUND && kUsbErrorBusy == LIBUSB_ERROR_BUSY &&
              kUsbErrorTimeout == LIBUSB_ERROR_TIMEOUT && kUsbErrorOverflow == LIBUSB_ERROR_OVERFLOW &&
              kUsbErrorPipe == LIBUSB_ERROR_PIPE && kUsbErrorInterrupted == LIBUSB_ERROR_INTERRUPTED &&
              kUsbErrorNoMem == LIBUSB_ERROR_NO_MEM && kUsbErrorNotSupported == LIBUSB_ERROR_NOT_SUPPORTED &&
              kUsbErrorOther == LIBUSB_ERROR_OTHER);
// TransferEnded casts transfer->status straight to UsbTransferStatus, which is only correct while
// these values line up.
static_assert(static_cast<int>(UsbTransferStatus::Completed) == LIBUSB_TRANSFER_COMPLETED &&
              static_cast<int>(UsbTransferStatus::Error) == LIBUSB_TRANSFER_ERROR &&
              static_cast<int>(UsbTransferStatus::TimedOut) == LIBUSB_TRANSFER_TIMED_OUT &&
              static_cast<int>(UsbTransferStatus::Cancelled) == LIBUSB_TRANSFER_CANCELLED &&
              static_cast<int>(UsbTransferStatus::Stall) == LIBUSB_TRANSFER_STALL &&
              static_cast<int>(UsbTransferStatus::NoDevice) == LIBUSB_TRANSFER_NO_DEVICE &&
              static_cast<int>(UsbTransferStatus::Overflow) == LIBUSB_TRANSFER_OVERFLOW);

namespace {

// Bound for the synchronous descriptor reads and GET_INTERFACE requests made on the caller's
// thread.
constexpr unsigned kDescriptorTimeoutMs = 1000;
// The event thread's poll bound. libusb_interrupt_event_handler wakes it at
// once on shutdown; this only bounds a wake-up that was somehow lost.
constexpr long kEventSliceUs = 100'000;
// Pause between retries after a poll fails with anything other than a timeout or an interruption.
constexpr auto kErrorBackoff = std::chrono::milliseconds(10);
constexpr std::uint8_t kInterfaceIn = 0x81;  // device to host, standard, interface

}  // namespace

// The libusb context and its event thread.
class LibusbContext {
public:
    // If libusb_init fails, context_ stays null and no thread starts, so the destructor does
    // nothing and CandidateList lists no devices.
    LibusbContext() {
        if (libusb_init(&context_) != 0) {
            context_ = nullptr;
            return;
        }
        // The thread starts only after context_ is set, since RunEvents uses it at once.
        events_ = std::thread([this] { RunEvents(); });
    }

    ~LibusbContext() {
        if (context_ == nullptr) {
            return;
        }
        {
            // stop_ is set under the mutex, so a thread in its backoff wait sees it through the
            // predicate, and one between checks sees it at the top of the loop.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        stopping_.notify_all();
        libusb_interrupt_event_handler(context_);
        // The join comes before libusb_exit, so the thread can no longer be handling events on the
        // context when it is destroyed.
        events_.join();
        libusb_exit(context_);
    }

    LibusbContext(const LibusbContext&) = delete;
    LibusbContext& operator=(const LibusbContext&) = delete;

    libusb_context* Get() const { return context_; }

private:
    // Each pass handles events for at most one slice; every submitted transfer's TransferEnded
    // runs inside this loop.
    void RunEvents() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stop_) {
                    return;
                }
            }
            // 0 s plus 100000 µs gives a 100 ms poll.
            timeval slice{0, kEventSliceUs};
            // With no completion flag, the call returns after one round of event handling or when
            // the slice runs out.
            const int rc = libusb_handle_events_timeout_completed(context_, &slice, nullptr);
            // Timeouts and interruptions are normal ends of a poll and loop straight back. Any
            // other error waits up to 10 ms, or less once stop_ is true.
            if (rc != 0 && rc != LIBUSB_ERROR_INTERRUPTED && rc != LIBUSB_ERROR_TIMEOUT) {
                // A failing poll returns at once; pace the retries instead of
                // spinning, and still leave as soon as we are stopped.
                std::unique_lock lock(mutex_);
                stopping_.wait_for(lock, kErrorBackoff, [&] { return stop_; });
            }
        }
    }

    libusb_context* context_ = nullptr;
    std::thread events_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stop_ = false;  // guarded by mutex_
};

namespace {

// Interface numbers of a candidate, from the descriptors libusb keeps.
std::vector<std::uint8_t> CandidateInterfacesOf(libusb_device* device) {
    // A failed lookup or an absent configuration returns an empty list, which makes CandidateList
    // skip the device.
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) != 0 || config == nullptr) {
        return {};
    }
    // Every alternate setting of every interface becomes its own InterfaceSetting, with each
    // endpoint's address, attributes and max packet size copied in.
    ConfigurationTable table;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; ++a) {
            const libusb_interface_descriptor& alt = interface.altsetting[a];
            InterfaceSetting setting;
            setting.number = alt.bInterfaceNumber;
            setting.alternate_setting = alt.bAlternateSetting;
            setting.endpoint_count = alt.bNumEndpoints;
            setting.interface_class = alt.bInterfaceClass;
            for (int e = 0; e < alt.bNumEndpoints; ++e) {
                EndpointDescriptor endpoint;
                endpoint.address = alt.endpoint[e].bEndpointAddress;
                endpoint.attributes = alt.endpoint[e].bmAttributes;
                endpoint.max_packet_size = alt.endpoint[e].wMaxPacketSize;
                setting.endpoints.push_back(endpoint);
            }
            table.settings.push_back(std::move(setting));
        }
    }
    // Freed once copied, because the table holds values and no pointers into the descriptor.
    libusb_free_config_descriptor(config);
    return CandidateInterfaces(table);
}

// The candidates present now, ordered by bus and port path so that an
// index names the same device from one listing to the next. Only devices
// whose id is allowed are looked at any further; libusb keeps the device
// descriptor of every device without opening it.
class CandidateList {
public:
    // A null context leaves entries_ empty, so a failed libusb_init lists zero devices.
    CandidateList(libusb_context* context, const UsbIdList& allowed) {
        if (context == nullptr) {
            return;
        }
        // A negative (error) count makes the loop run zero times.
        const ssize_t count = libusb_get_device_list(context, &list_);
        for (ssize_t i = 0; i < count; ++i) {
            libusb_device* device = list_[i];
            libusb_device_descriptor descriptor{};
            if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
                !allowed.Contains(descriptor.idVendor, descriptor.idProduct)) {
                continue;
            }
            auto interfaces = CandidateInterfacesOf(device);
            if (interfaces.empty()) {
                continue;
            }
            // The key is the bus number, then the port path from the root, then the device
            // address. For example, bus 2, ports 1.4 and address 7 give {2,1,4,7}.
            Entry entry{device, std::move(interfaces), {}};
            // If libusb_get_port_numbers fails, for example on a path deeper than eight, the
            // negative depth adds no port numbers to the key.
            std::array<std::uint8_t, 8> ports{};
            const int depth = libusb_get_port_numbers(device, ports.data(), static_cast<int>(ports.size()));
            entry.key.push_back(libusb_get_bus_number(device));
            for (int p = 0; p < depth; ++p) {
                entry.key.push_back(ports[static_cast<std::size_t>(p)]);
            }
            entry.key.push_back(libusb_get_device_address(device));
            entries_.push_back(std::move(entry));
        }
        // Vectors compare lexicographically, so {1,3,5} sorts before {2,1,4,7}, and a key that is
        // a prefix of another sorts first. Index order therefore follows topology rather than the
        // order of libusb's listing.
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    }
    // Unreferencing the list drops its device references, so Entry::device is valid only while
    // this list lives; Open opens its device before the list goes out of scope.
    ~CandidateList() {
        if (list_ != nullptr) {
            libusb_free_device_list(list_, 1);
        }
    }
    CandidateList(const CandidateList&) = delete;
    CandidateList& operator=(const CandidateList&) = delete;

    // device is borrowed from list_; interfaces are the candidate interface numbers in the order
    // Open tries them; key is only for sorting.
    struct Entry {
        libusb_device* device;
        std::vector<std::uint8_t> interfaces;
        std::vector<std::uint8_t> key;
    };
    const std::vector<Entry>& Entries() const { return entries_; }

private:
    libusb_device** list_ = nullptr;
    std::vector<Entry> entries_;
};

// Names a submitted transfer so that Cancel can find it later; it owns nothing, because
// TransferEnded frees the transfer.
class LibusbPending : public UsbPendingTransfer {
public:
    explicit LibusbPending(libusb_transfer* transfer) : transfer_(transfer) {}
    libusb_transfer* Transfer() const { return transfer_; }

private:
    libusb_transfer* transfer_;
};

// Carried in user_data so the callback lives as long as the transfer; TransferEnded deletes it.
struct CallbackRecord {
    UsbDeviceIo::Ended ended;
};

// For isochronous transfers, the actual length is the sum of the per-packet lengths, so packets of
// 512, 0 and 300 bytes give 812. The record and the transfer are freed after the callback returns,
// so the callback must keep neither.
void LIBUSB_CALL TransferEnded(libusb_transfer* transfer) {
    auto* record = static_cast<CallbackRecord*>(transfer->user_data);
    UsbTransferResult result;
    result.status = static_cast<UsbTransferStatus>(transfer->status);
    if (transfer->type == LIBUSB_TRANSFER_TYPE_ISOCHRONOUS) {
        for (int i = 0; i < transfer->num_iso_packets; ++i) {
            result.actual_length += static_cast<int>(transfer->iso_packet_desc[i].actual_length);
        }
    } else {
        result.actual_length = transfer->actual_length;
    }
    record->ended(result);
    delete record;
    libusb_free_transfer(transfer);
}

// One opened handle and one claimed interface, released and closed on destruction.
class LibusbDeviceIo : public UsbDeviceIo {
public:
    // Takes ownership of a handle on which interface is already claimed, as Open leaves it.
    LibusbDeviceIo(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle, std::uint8_t interface)
        : context_(std::move(context)), handle_(handle), interface_(interface) {}

    ~LibusbDeviceIo() override {
        libusb_release_interface(handle_, interface_);  // fails only once the device is gone
        // context_ is destroyed only after this body ends, so the last LibusbContext's libusb_exit
        // comes after this close.
        libusb_close(handle_);
    }

    int ReadDescriptor(std::uint8_t type, std::uint8_t index, std::uint16_t language,
                       std::span<std::uint8_t> into) override {
        // wLength is 16 bits, so a buffer larger than 65535 bytes is read only up to 65535 bytes.
        const int length = static_cast<int>(std::min<std::size_t>(into.size(), 0xFFFF));
        // wValue carries the descriptor type in its high byte and the index in its low byte, so
        // type 2 with index 1 gives 0x0201; the language goes in wIndex. Returns the number of
        // bytes read or a negative libusb error.
        return libusb_control_transfer(handle_, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                       static_cast<std::uint16_t>(type << 8 | index), language, into.data(),
                                       static_cast<std::uint16_t>(length), kDescriptorTimeoutMs);
    }

    // SuperSpeed and SuperSpeedPlus both map to 4, and an unknown speed maps to -1;
    // SuperSpeedDevice tests for 2 and for 4 or more.
    int BusSpeed() override {
        switch (libusb_get_device_speed(libusb_get_device(handle_))) {
            case LIBUSB_SPEED_LOW:
                return 0;
            case LIBUSB_SPEED_FULL:
                return 1;
            case LIBUSB_SPEED_HIGH:
                return 2;
            case LIBUSB_SPEED_SUPER:
            case LIBUSB_SPEED_SUPER_PLUS:
                return 4;
            default:
                return -1;
        }
    }

    int BusAddress() override { return libusb_get_device_address(libusb_get_device(handle_)); }

    int ActiveConfiguration() override {
        int value = 0;
        const int rc = libusb_get_configuration(handle_, &value);
        // Callers get the configuration value or a negative libusb error.
        return rc == 0 ? value : rc;
    }

    std::uint8_t ClaimedInterface() override { return interface_; }

    int CurrentAltSetting() override {
        // GET_INTERFACE: usbfs keeps no record of the setting a device is in.
        std::uint8_t alt = 0;
        // wValue is 0, wIndex is the interface number, and the reply is one byte.
        const int rc = libusb_control_transfer(handle_, kInterfaceIn, LIBUSB_REQUEST_GET_INTERFACE, 0, interface_, &alt,
                                               1, kDescriptorTimeoutMs);
        // A reply shorter than one byte becomes LIBUSB_ERROR_IO, so callers see either the setting
        // or a negative code.
        return rc == 1 ? alt : (rc < 0 ? rc : LIBUSB_ERROR_IO);
    }

    int SelectAltSetting(std::uint8_t alternate_setting) override {
        return libusb_set_interface_alt_setting(handle_, interface_, alternate_setting);
    }

    int Reset() override { return libusb_reset_device(handle_); }

    // Once submitted, the transfer and its record are freed only by TransferEnded. If submission
    // fails, both are freed here and ended never runs. libusb uses request.buffer in place, so it
    // must stay valid until the transfer ends.
    std::shared_ptr<UsbPendingTransfer> Submit(const UsbTransferRequest& request, Ended ended, int& error) override {
        const int packets = static_cast<int>(request.iso_packet_lengths.size());
        libusb_transfer* transfer = libusb_alloc_transfer(packets);
        if (transfer == nullptr) {
            error = LIBUSB_ERROR_NO_MEM;
            return nullptr;
        }
        auto* record = new CallbackRecord{std::move(ended)};
        switch (request.kind) {
            case kEndpointControl:
                libusb_fill_control_transfer(transfer, handle_, request.buffer, TransferEnded, record,
                                             request.timeout_ms);
                // Replaces the length libusb derives from the setup packet at the start of the
                // buffer with the request's own length.
                transfer->length = request.length;
                break;
            case kEndpointIsochronous:
                libusb_fill_iso_transfer(transfer, handle_, request.endpoint, request.buffer, request.length, packets,
                                         TransferEnded, record, request.timeout_ms);
                // Each packet gets its own length from the request, in order.
                for (int i = 0; i < packets; ++i) {
                    transfer->iso_packet_desc[i].length =
                        static_cast<unsigned>(request.iso_packet_lengths[static_cast<std::size_t>(i)]);
                }
                break;
            case kEndpointInterrupt:
                libusb_fill_interrupt_transfer(transfer, handle_, request.endpoint, request.buffer, request.length,
                                               TransferEnded, record, request.timeout_ms);
                break;
            // Any kind not matched above, bulk included, is sent as a bulk transfer.
            default:
                libusb_fill_bulk_transfer(transfer, handle_, request.endpoint, request.buffer, request.length,
                                          TransferEnded, record, request.timeout_ms);
                break;
        }
        const int rc = libusb_submit_transfer(transfer);
        if (rc != 0) {
            delete record;
            libusb_free_transfer(transfer);
            error = rc;
            return nullptr;
        }
        // error is set on every path, so a caller can read it alongside the result.
        error = 0;
        return std::make_shared<LibusbPending>(transfer);
    }

    // This only requests cancellation; the transfer still ends through TransferEnded on the event
    // thread. The argument must come from this class's Submit, since it is cast to LibusbPending.
    int Cancel(UsbPendingTransfer& transfer) override {
        return libusb_cancel_transfer(static_cast<LibusbPending&>(transfer).Transfer());
    }

private:
    std::shared_ptr<LibusbContext> context_;  // outlives the handle
    libusb_device_handle* handle_;
    std::uint8_t interface_;
};

}  // namespace

LibusbBackend::LibusbBackend() : LibusbBackend(UsbIdList::Load()) {}

// The context object is created even when libusb_init fails inside it; IsUsable tells the two
// cases apart.
LibusbBackend::LibusbBackend(UsbIdList allowed)
    : context_(std::make_shared<LibusbContext>()), allowed_(std::move(allowed)) {}

LibusbBackend::~LibusbBackend() = default;

bool LibusbBackend::IsUsable() const {
    return context_->Get() != nullptr;
}

// Enumerates afresh on each call, so a later Open sees a new listing that may differ if devices
// come or go.
int LibusbBackend::DeviceCount() {
    CandidateList list(context_->Get(), allowed_);
    return static_cast<int>(list.Entries().size());
}

std::unique_ptr<UsbDeviceIo> LibusbBackend::Open(int index, int& error) {
    CandidateList list(context_->Get(), allowed_);
    if (index < 0 || static_cast<std::size_t>(index) >= list.Entries().size()) {
        error = LIBUSB_ERROR_NOT_FOUND;
        return nullptr;
    }
    const auto& entry = list.Entries()[static_cast<std::size_t>(index)];
    libusb_device_handle* handle = nullptr;
    // libusb_open takes its own reference to the device, so the handle stays valid after list is
    // destroyed on return.
    error = libusb_open(entry.device, &handle);
    if (error != 0) {
        return nullptr;
    }
    // The error stays BUSY if every candidate interface is held by a kernel driver; otherwise the
    // last failed claim is reported.
    error = LIBUSB_ERROR_BUSY;
    for (const std::uint8_t interface : entry.interfaces) {
        // 1: a kernel driver has it, and it stays with that driver.
        if (libusb_kernel_driver_active(handle, interface) == 1) {
            continue;
        }
        const int rc = libusb_claim_interface(handle, interface);
        if (rc == 0) {
            error = 0;
            return std::make_unique<LibusbDeviceIo>(context_, handle, interface);
        }
        error = rc;
    }
    // No interface could be claimed, so the handle is closed here and the caller receives null
    // with the error.
    libusb_close(handle);
    return nullptr;
}

}  // namespace Qel
