#include "transports/ftdi/FtdiDevice.h"

#include <libftdi1/ftdi.h>
#include <libudev.h>
#include <libusb-1.0/libusb.h>
#include <sys/time.h>

#include <boost/log/sources/record_ostream.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "transports/ftdi/SerialPortUser.h"

namespace Qel {

namespace {

// libftdi1 names the endpoints from the chip's side: its "in" endpoint takes
// the host's bytes (bulk OUT), its "out" endpoint sends the chip's (bulk IN).
unsigned char HostToChip(const ftdi_context& ftdi) {
    return static_cast<unsigned char>(ftdi.in_ep);
}
unsigned char ChipToHost(const ftdi_context& ftdi) {
    return static_cast<unsigned char>(ftdi.out_ep);
}

using Clock = std::chrono::steady_clock;

constexpr std::string_view kSerialPrefixes[] = {"Qel", "Ulix"};

// The FT232R's ids, as numbers for libftdi1 and as sysfs shows them.
constexpr int kVendor = 0x0403;
constexpr int kProduct = 0x6001;
constexpr const char* kVendorText = "0403";
constexpr const char* kProductText = "6001";

// Listing chips and finding one to open are done by one thread of the
// process at a time. Connections to several systems open at the same moment,
// and listings made together in several threads (libudev's and the one
// libusb makes for each new context) were seen to leave out a chip that was
// there, under the USB emulation the tests run on; a chip left out fails its
// connection. Each listing takes a few milliseconds, once per connection.
std::mutex& ListingMutex() {
    static std::mutex listing;
    return listing;
}

// How long a cancelled read may take to come back before it is abandoned.
constexpr std::chrono::seconds kCancelBound{2};

struct ContextDeleter {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using Context = std::unique_ptr<ftdi_context, ContextDeleter>;

struct ListDeleter {
    void operator()(ftdi_device_list* list) const { ftdi_list_free(&list); }
};
using DeviceList = std::unique_ptr<ftdi_device_list, ListDeleter>;

// A serial number as the kernel keeps it: the string descriptor it read
// when the chip was plugged in.
std::string Trimmed(const char* text) {
    std::string value = text != nullptr ? text : "";
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
}

int Number(const char* text) {
    return text != nullptr ? std::atoi(text) : 0;
}

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};

// The serial port nodes of the chip at `device`: tty devices below it.
std::vector<std::string> TtysOf(udev* context, udev_device* device) {
    std::unique_ptr<udev_enumerate, UdevDeleter> ttys(udev_enumerate_new(context));
    if (!ttys) return {};
    udev_enumerate_add_match_subsystem(ttys.get(), "tty");
    udev_enumerate_add_match_parent(ttys.get(), device);
    udev_enumerate_scan_devices(ttys.get());
    std::vector<std::string> nodes;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(ttys.get())) {
        std::unique_ptr<udev_device, UdevDeleter> tty(
            udev_device_new_from_syspath(context, udev_list_entry_get_name(entry)));
        if (!tty) continue;
        if (const char* node = udev_device_get_devnode(tty.get())) nodes.emplace_back(node);
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
}

// Port path from the root hub, from the kernel's name of the device
// ("1-4.2": bus 1, ports 4 and 2).
std::vector<std::uint8_t> PortsOf(const std::string& name) {
    std::vector<std::uint8_t> ports;
    const auto dash = name.find('-');
    if (dash == std::string::npos) return ports;
    std::size_t at = dash + 1;
    while (at < name.size()) {
        const auto dot = name.find('.', at);
        ports.push_back(static_cast<std::uint8_t>(std::atoi(name.substr(at, dot - at).c_str())));
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return ports;
}

timeval ToTimeval(Clock::duration duration) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

}  // namespace

bool HasQelSerialPrefix(std::string_view serial) {
    return std::any_of(std::begin(kSerialPrefixes), std::end(kSerialPrefixes),
                       [serial](std::string_view prefix) { return serial.starts_with(prefix); });
}

std::vector<FtdiListing> ListFtdiDevices() {
    const std::lock_guard listing(ListingMutex());
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context) return {};
    std::unique_ptr<udev_enumerate, UdevDeleter> chips(udev_enumerate_new(context.get()));
    if (!chips) return {};
    udev_enumerate_add_match_subsystem(chips.get(), "usb");
    udev_enumerate_add_match_property(chips.get(), "DEVTYPE", "usb_device");
    udev_enumerate_add_match_sysattr(chips.get(), "idVendor", kVendorText);
    udev_enumerate_add_match_sysattr(chips.get(), "idProduct", kProductText);
    udev_enumerate_scan_devices(chips.get());
    std::vector<FtdiListing> listings;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(chips.get())) {
        std::unique_ptr<udev_device, UdevDeleter> chip(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        if (!chip) continue;
        FtdiListing listing;
        listing.serial = Trimmed(udev_device_get_sysattr_value(chip.get(), "serial"));
        if (listing.serial.empty()) continue;
        listing.bus = Number(udev_device_get_sysattr_value(chip.get(), "busnum"));
        listing.address = Number(udev_device_get_sysattr_value(chip.get(), "devnum"));
        listing.ports = PortsOf(udev_device_get_sysname(chip.get()));
        listing.ttys = TtysOf(context.get(), chip.get());
        listings.push_back(std::move(listing));
    }
    // The system lists devices in no promised order; the place on the bus
    // does not change between listings.
    std::stable_sort(listings.begin(), listings.end(), [](const FtdiListing& a, const FtdiListing& b) {
        return std::tie(a.bus, a.ports, a.address) < std::tie(b.bus, b.ports, b.address);
    });
    return listings;
}

FtdiDevice::FtdiDevice() : buffer_(kReadSize) {}

FtdiDevice::~FtdiDevice() {
    Close();
}

bool FtdiDevice::Open(const std::string& serial, unsigned latency_ms) {
    if (!HasQelSerialPrefix(serial)) return false;
    const std::vector<FtdiListing> chips = ListFtdiDevices();
    const auto chip =
        std::find_if(chips.begin(), chips.end(), [&serial](const FtdiListing& c) { return c.serial == serial; });
    return chip != chips.end() && OpenListed(*chip, latency_ms);
}

bool FtdiDevice::Open(const FtdiListing& chip, unsigned latency_ms) {
    if (!HasQelSerialPrefix(chip.serial)) return false;
    // Listed afresh: the chip must still be at that place, and its serial
    // ports are those of now.
    const std::vector<FtdiListing> chips = ListFtdiDevices();
    const auto now = std::find_if(chips.begin(), chips.end(), [&chip](const FtdiListing& c) {
        return c.serial == chip.serial && c.bus == chip.bus && c.ports == chip.ports && c.address == chip.address;
    });
    return now != chips.end() && OpenListed(*now, latency_ms);
}

bool FtdiDevice::OpenListed(const FtdiListing& chip, unsigned latency_ms) {
    if (ftdi_ != nullptr) return false;
    // Detaching the serial driver would cut a terminal program's session,
    // or another tool's, off its port: such a chip is left as it is.
    for (const std::string& tty : chip.ttys) {
        if (const std::optional<std::string> user = SerialPortUser(tty)) {
            BOOST_LOG_SEV(logger_, boost::log::trivial::warning)
                << "FTDI chip " << chip.serial << " skipped: its serial port " << tty << " is in use by " << *user;
            return false;
        }
    }

    std::unique_lock listing(ListingMutex());
    Context context(ftdi_new());
    if (!context) return false;
    // The kernel's serial driver leaves this one chip while we hold it and
    // is bound again when the interface is released, so the system is a
    // serial port for other programs again after the run.
    context->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;

    // libftdi1 lists devices from the descriptors libusb keeps, opening none.
    ftdi_device_list* head = nullptr;
    if (ftdi_usb_find_all(context.get(), &head, kVendor, kProduct) < 0) return false;
    DeviceList list(head);
    libusb_device* device = nullptr;
    for (ftdi_device_list* entry = head; entry != nullptr && device == nullptr; entry = entry->next) {
        std::uint8_t ports[8] = {};
        const int depth = libusb_get_port_numbers(entry->dev, ports, sizeof ports);
        const std::vector<std::uint8_t> path(ports, ports + std::max(depth, 0));
        if (libusb_get_bus_number(entry->dev) == chip.bus && libusb_get_device_address(entry->dev) == chip.address &&
            path == chip.ports) {
            device = entry->dev;
        }
    }
    listing.unlock();
    // A chip that another process holds answers the claim with busy; libusb
    // never detaches a driver that is a user-space claim, so the holder is
    // left undisturbed.
    if (device == nullptr || ftdi_usb_open_dev(context.get(), device) != 0) return false;
    list.reset();

    // An earlier program (or the serial driver's user) may have left a bit
    // mode or RTS/CTS flow control set; either stalls every write of ours.
    // Harmless on a chip already in FIFO mode.
    if (ftdi_set_bitmode(context.get(), 0, BITMODE_RESET) != 0 ||
        ftdi_setflowctrl(context.get(), SIO_DISABLE_FLOW_CTRL) != 0) {
        ftdi_usb_close(context.get());
        return false;
    }

    libusb_transfer* read = libusb_alloc_transfer(0);
    libusb_transfer* write = libusb_alloc_transfer(0);
    if (read == nullptr || write == nullptr) {
        libusb_free_transfer(read);
        libusb_free_transfer(write);
        ftdi_usb_close(context.get());
        return false;
    }
    // Neither result matters for what follows: stale bytes are thrown away
    // by the parser, and a chip that keeps its old latency is only slower.
    ftdi_tcioflush(context.get());
    ftdi_set_latency_timer(context.get(), static_cast<unsigned char>(std::clamp(latency_ms, 1u, 255u)));

    ftdi_ = context.release();
    woken_ = false;
    read_ = read;
    write_ = write;
    reading_ = false;
    gone_ = false;
    read_done_ = false;
    read_completed_ = 0;
    return true;
}

void FtdiDevice::Close() {
    if (ftdi_ == nullptr) return;
    StopReading();
    if (read_ != nullptr && !reading_) libusb_free_transfer(read_);
    read_ = nullptr;
    libusb_free_transfer(write_);
    write_ = nullptr;
    reading_ = false;
    ftdi_usb_close(ftdi_);
    ftdi_free(ftdi_);
    ftdi_ = nullptr;
}

FtdiDevice::WriteResult FtdiDevice::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline,
                                          std::size_t& written) {
    written = 0;
    if (write_ == nullptr) return WriteResult::Failed;
    while (written < bytes.size()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // libusb reads a zero timeout as "wait for ever".
        if (left <= 0) return WriteResult::TimedOut;
        {
            std::lock_guard lock(mutex_);
            write_done_ = false;
            write_completed_ = 0;
        }
        // libusb ends the transfer itself at its timeout (status TIMED_OUT,
        // with what went out counted).
        libusb_fill_bulk_transfer(
            write_, ftdi_->usb_dev, HostToChip(*ftdi_), const_cast<std::uint8_t*>(bytes.data() + written),
            static_cast<int>(bytes.size() - written), &FtdiDevice::OnWriteDone, this, static_cast<unsigned>(left));
        const int submitted = libusb_submit_transfer(write_);
        if (submitted == LIBUSB_ERROR_NO_DEVICE) return WriteResult::Gone;
        if (submitted != 0) return WriteResult::Failed;
        int status = 0;
        int moved = 0;
        if (!AwaitWrite(Clock::now() + std::chrono::milliseconds(left) + kCancelBound, status, moved)) {
            // libusb still holds the transfer: it cannot be used again.
            write_ = nullptr;
            return WriteResult::Failed;
        }
        written += static_cast<std::size_t>(std::max(moved, 0));
        if (status == LIBUSB_TRANSFER_TIMED_OUT) return WriteResult::TimedOut;
        if (status == LIBUSB_TRANSFER_NO_DEVICE) return WriteResult::Gone;
        if (status != LIBUSB_TRANSFER_COMPLETED || moved <= 0) return WriteResult::Failed;
    }
    return WriteResult::Written;
}

void FtdiDevice::OnWriteDone(libusb_transfer* transfer) {
    auto* self = static_cast<FtdiDevice*>(transfer->user_data);
    std::lock_guard lock(self->mutex_);
    self->write_done_ = true;
    self->write_status_ = transfer->status;
    self->write_length_ = transfer->actual_length;
    self->write_completed_ = 1;
}

bool FtdiDevice::AwaitWrite(Clock::time_point bound, int& status, int& moved) {
    // Whichever thread is handling libusb's events runs the completion; this
    // one handles them itself while no other does.
    bool cancelled = false;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (write_done_) {
                status = write_status_;
                moved = write_length_;
                return true;
            }
        }
        const auto now = Clock::now();
        if (now >= bound) {
            if (cancelled) return false;
            libusb_cancel_transfer(write_);
            cancelled = true;
            bound = now + kCancelBound;
            continue;
        }
        timeval tv = ToTimeval(std::min<Clock::duration>(bound - now, std::chrono::milliseconds(100)));
        libusb_handle_events_timeout_completed(ftdi_->usb_ctx, &tv, &write_completed_);
    }
}

void FtdiDevice::OnReadDone(libusb_transfer* transfer) {
    auto* self = static_cast<FtdiDevice*>(transfer->user_data);
    std::lock_guard lock(self->mutex_);
    self->read_done_ = true;
    self->read_status_ = transfer->status;
    self->read_length_ = transfer->actual_length;
    self->read_completed_ = 1;
}

bool FtdiDevice::StartReading() {
    if (gone_ || read_ == nullptr) return false;
    if (reading_) return true;
    {
        std::lock_guard lock(mutex_);
        read_done_ = false;
        read_completed_ = 0;
    }
    // No timeout: the chip ends every read itself, at the latest when its
    // latency timer runs out, with a packet of status bytes alone.
    libusb_fill_bulk_transfer(read_, ftdi_->usb_dev, ChipToHost(*ftdi_), buffer_.data(),
                              static_cast<int>(buffer_.size()), &FtdiDevice::OnReadDone, this, 0);
    const int result = libusb_submit_transfer(read_);
    if (result == LIBUSB_ERROR_NO_DEVICE) gone_ = true;
    reading_ = result == 0;
    return reading_;
}

void FtdiDevice::WaitEvents(Clock::time_point until, bool until_done, bool wakeable) {
    for (;;) {
        if (wakeable && woken_) return;
        if (until_done) {
            std::lock_guard lock(mutex_);
            if (read_done_) return;
        }
        const auto left = until - Clock::now();
        if (left <= Clock::duration::zero()) return;
        timeval tv = ToTimeval(left);
        const int result = libusb_handle_events_timeout_completed(ftdi_->usb_ctx, &tv, &read_completed_);
        if (result < 0 && result != LIBUSB_ERROR_INTERRUPTED) {
            // Nothing left to wait on; keep the caller's period without spinning.
            Rest(until);
            return;
        }
    }
}

bool FtdiDevice::Pump(std::chrono::milliseconds slice, const Sink& sink) {
    const auto until = Clock::now() + slice;
    if (!reading_ && !StartReading()) {
        Rest(until);
        return !gone_;
    }
    WaitEvents(until, true, true);
    int status = 0;
    int length = 0;
    {
        std::lock_guard lock(mutex_);
        if (!read_done_) return true;
        status = read_status_;
        length = read_length_;
    }
    reading_ = false;

    if (status == LIBUSB_TRANSFER_NO_DEVICE) {
        gone_ = true;
        return false;
    }
    if (status != LIBUSB_TRANSFER_COMPLETED) {
        // A failed read is tried again in the next slice, not at once, so a
        // chip that keeps failing cannot make this loop spin.
        Rest(until);
        return true;
    }

    // Every USB packet starts with the chip's two modem-status bytes; only
    // the rest is the device's byte stream. Packed in place, then handed on
    // in one piece.
    const std::size_t packet = ftdi_->max_packet_size > 2 ? ftdi_->max_packet_size : 64;
    const std::size_t received = static_cast<std::size_t>(std::max(length, 0));
    std::size_t kept = 0;
    for (std::size_t at = 0; at < received; at += packet) {
        const std::size_t end = std::min(at + packet, received);
        if (end - at <= 2) continue;
        std::memmove(buffer_.data() + kept, buffer_.data() + at + 2, end - at - 2);
        kept += end - at - 2;
    }
    if (kept > 0) sink(std::span<const std::uint8_t>(buffer_.data(), kept));
    StartReading();
    return !gone_;
}

void FtdiDevice::Rest(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    woken_cv_.wait_until(lock, until, [this] { return woken_.load(); });
}

void FtdiDevice::WakeReader() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    woken_cv_.notify_all();
    // Ends a wait inside libusb's event handling; one that begins later
    // sees the flag first.
    if (ftdi_ != nullptr) libusb_interrupt_event_handler(ftdi_->usb_ctx);
}

void FtdiDevice::StopReading() {
    if (!reading_) return;
    libusb_cancel_transfer(read_);
    WaitEvents(Clock::now() + kCancelBound, true, false);
    std::lock_guard lock(mutex_);
    if (!read_done_) {
        // libusb still owns the transfer: freeing it would let libusb write
        // into freed memory, so it is left to libusb and forgotten.
        read_ = nullptr;
    }
    reading_ = false;
}

}  // namespace Qel
