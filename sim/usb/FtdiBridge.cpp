/*
 * Emulates an FTDI serial chip as a UsbDeviceModel. Standard control requests are answered from a
 * DescriptorSet, and SIO vendor requests update FtdiChipState. Host writes on bulk OUT go through
 * UsbPacing to Device::Consume, and the paced answers land in fifo_. ServeLocked packs fifo_ into
 * 64-byte packets, each starting with two status bytes, and gathers them in head_ for the oldest
 * pending IN read. A read ends when it has no room for another full packet, or when the latency
 * timer flushes a short packet. While WritesHeldLocked is true, writes wait in stalled_, and
 * ReleaseWritesLocked sends them on in order.
 */
#include "sim/usb/FtdiBridge.h"

#include <fcntl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace QelSim {

namespace {

// bRequest codes of the SIO vendor requests that VendorLocked decodes; any other code answers
// -EPIPE.
constexpr std::uint8_t kSioReset = 0x00;
constexpr std::uint8_t kSioModemControl = 0x01;
constexpr std::uint8_t kSioSetFlowControl = 0x02;
constexpr std::uint8_t kSioSetBaudRate = 0x03;
constexpr std::uint8_t kSioSetData = 0x04;
constexpr std::uint8_t kSioPollModemStatus = 0x05;
constexpr std::uint8_t kSioSetEventChar = 0x06;
constexpr std::uint8_t kSioSetErrorChar = 0x07;
constexpr std::uint8_t kSioSetLatencyTimer = 0x09;
constexpr std::uint8_t kSioGetLatencyTimer = 0x0A;
constexpr std::uint8_t kSioSetBitmode = 0x0B;
constexpr std::uint8_t kSioReadPins = 0x0C;
constexpr std::uint8_t kSioReadEeprom = 0x90;

// SIO_RESET values, named from the chip's side: "RX" is what the host sent
// that has not left the chip yet, "TX" what waits to go to the host.
constexpr std::uint16_t kResetSio = 0;
constexpr std::uint16_t kPurgeFromHost = 1;
constexpr std::uint16_t kPurgeToHost = 2;

// Submit routes bulk transfers by these two endpoint addresses and rejects any other.
constexpr std::uint8_t kEndpointIn = 0x81;
constexpr std::uint8_t kEndpointOut = 0x02;
// Payload bytes per IN packet once the two status bytes are taken: 64 - 2 = 62.
constexpr std::size_t kPacketData = FtdiBridge::kPacketSize - 2;

// Uses the same vendor, product and strings as the descriptors, so the sysfs view and the
// descriptor requests agree.
UsbDeviceRecord Record(const FtdiOptions& options, const DescriptorSet& descriptors) {
    UsbDeviceRecord record;
    record.vendor = FtdiBridge::kVendor;
    record.product = FtdiBridge::kProduct;
    record.bcd_device = FtdiBridge::kBcdDevice;
    record.speed = 12;
    record.serial = options.serial;
    record.manufacturer = options.manufacturer;
    record.product_name = options.product;
    record.descriptors = descriptors.Sysfs();
    record.kernel_driver = options.kernel_driver;
    return record;
}

}  // namespace

// String indices 1 to 3 hold manufacturer, product and serial, and the interface names index 2,
// the product.
DescriptorSet FtdiBridge::Descriptors(const FtdiOptions& options) {
    DescriptorSet set;
    DeviceDescriptorFields fields;
    fields.bcd_usb = 0x0200;
    fields.max_packet0 = 8;
    fields.vendor = kVendor;
    fields.product = kProduct;
    fields.bcd_device = kBcdDevice;
    set.device = DeviceDescriptor(fields);
    InterfaceDescriptor interface;
    interface.string_index = 2;
    interface.endpoints = {{kEndpointIn, 2, kPacketSize, 0}, {kEndpointOut, 2, kPacketSize, 0}};
    set.configuration = ConfigurationDescriptor({interface}, 45);
    set.configuration[7] = 0xA0;  // bus powered, remote wake-up, as the chip reports
    set.strings = {{1, options.manufacturer}, {2, options.product}, {3, options.serial}};
    return set;
}

// pacing_ is given emulation_ before emulation_ is constructed. The lambdas capture this and reach
// device_ and the FIFO only when the emulation calls in.
FtdiBridge::FtdiBridge(UsbTestBed& bed, Device& device, FtdiOptions options)
    : device_(device),
      options_(std::move(options)),
      descriptors_(Descriptors(options_)),
      pacing_(
          emulation_,
          [this](std::chrono::steady_clock::time_point at, std::span<const std::uint8_t> bytes,
                 std::vector<PacedLink::Answer>& answers) {
              // Each output is stamped with the time its request arrived, so the pacing can delay
              // the answer from that moment.
              for (Output& output : device_.Consume(bytes)) answers.push_back({at, std::move(output.bytes)});
          },
          [this](std::vector<PacedLink::Answer>& answers) {
              // Delivery: due answers join the chip's FIFO, then pending reads are served at once.
              for (const PacedLink::Answer& answer : answers) ArriveLocked(answer.bytes);
              ServeLocked();
          }),
      emulation_(bed, *this, Record(options_, descriptors_)) {
    // Only with a kernel driver named is the serial port added; otherwise tty_node_ stays empty
    // and HoldTty(true) answers false.
    if (!options_.kernel_driver.empty()) AddSerialPort(bed);
}

// The tty is closed and the emulation detached explicitly, before the members its callbacks use
// are destroyed.
FtdiBridge::~FtdiBridge() {
    HoldTty(false);
    emulation_.Detach();
}

void FtdiBridge::AddSerialPort(UsbTestBed& bed) {
    // As the serial driver lays it out: the interface, and the port's tty
    // below it, one ttyUSBn per chip on the bed.
    const std::string device = emulation_.SysfsPath();
    // The last component of the device's sysfs path, e.g. "1-1", names the interface "1-1:1.0".
    const std::string name = device.substr(device.rfind('/') + 1);
    gchar* interface = umockdev_testbed_add_device(
        bed.Bed(), "usb", (name + ":1.0").c_str(), device.c_str(), "bInterfaceNumber", "00\n", "bInterfaceClass",
        "ff\n", nullptr, "DEVTYPE", "usb_interface", "DRIVER", options_.kernel_driver.c_str(), nullptr);
    if (interface == nullptr) throw std::runtime_error("umockdev could not add the FTDI bridge's interface");
    const std::string interface_path = interface;
    g_free(interface);
    const int number = bed.NextTtyNumber();
    const std::string tty = "ttyUSB" + std::to_string(number);
    // A udev database record for the tty under the interface. substr(4) drops the first four
    // characters of the interface path (e.g. "/sys"), and the minor number equals n in ttyUSBn.
    const std::string record = "P: " + interface_path.substr(4) + "/" + tty + "/tty/" + tty + "\nN: " + tty +
                               "\nE: SUBSYSTEM=tty\nE: DEVNAME=/dev/" + tty +
                               "\nE: MAJOR=188\nE: MINOR=" + std::to_string(number) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(bed.Bed(), record.c_str(), &error)) {
        const std::string reason = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        throw std::runtime_error("umockdev could not add the FTDI bridge's serial port: " + reason);
    }
    tty_node_ = "/dev/" + tty;
}

// Release always succeeds. Holding reuses an open descriptor, so repeated holds open the node only
// once.
bool FtdiBridge::HoldTty(bool held) {
    if (!held) {
        if (tty_fd_ >= 0) close(tty_fd_);
        tty_fd_ = -1;
        return true;
    }
    if (tty_node_.empty()) return false;
    if (tty_fd_ < 0) tty_fd_ = open(tty_node_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    return tty_fd_ >= 0;
}

// Held by the stall fault, by RTS/CTS flow control (CTS is never asserted), or by any nonzero bit
// mode in the high byte of the SET_BITMODE value.
bool FtdiBridge::WritesHeldLocked() const {
    constexpr std::uint16_t kRtsCts = 0x01;  // high byte of SIO_RTS_CTS_HS
    return out_stalled_ || (chip_.flow_control & kRtsCts) != 0 || (chip_.bitmode >> 8) != 0;
}

// Held writes go to pacing and complete in submission order. The swap leaves stalled_ empty for
// writes held later, and a single pump and serve follow the whole batch.
void FtdiBridge::ReleaseWritesLocked() {
    if (WritesHeldLocked()) return;
    std::vector<HeldWrite> held;
    held.swap(stalled_);
    for (const HeldWrite& write : held) {
        pacing_.FromHostLocked(write.bytes);
        emulation_.CompleteLocked(write.id, 0, {}, write.bytes.size());
    }
    pacing_.PumpLocked();
    ServeLocked();
}

void FtdiBridge::SetPacing(const Pacing& pacing) {
    const auto lock = emulation_.Lock();
    pacing_.SetPacingLocked(pacing);
}

void FtdiBridge::SetOutStalled(bool stalled) {
    const auto lock = emulation_.Lock();
    out_stalled_ = stalled;
    ReleaseWritesLocked();
}

void FtdiBridge::SetHeldElsewhere(bool held) {
    const auto lock = emulation_.Lock();
    emulation_.SetHeldElsewhereLocked(held);
}

FtdiChipState FtdiBridge::ChipState() const {
    const auto lock = emulation_.Lock();
    return chip_;
}

// Standard requests the descriptor set answers come first, kind 2 goes to VendorLocked, and
// anything else answers -EPIPE.
ControlResult FtdiBridge::Control(const SetupPacket& setup, std::span<const std::uint8_t>) {
    if (auto standard = descriptors_.Standard(setup)) return *standard;
    if (setup.Kind() == 2) return VendorLocked(setup);
    return ControlResult{-EPIPE, {}};
}

ControlResult FtdiBridge::VendorLocked(const SetupPacket& setup) {
    switch (setup.request) {
        case kSioReset:
            // A full reset and a purge toward the host both drop the answer bytes waiting in
            // fifo_. A purge from the host is only counted. Flow control and bit mode survive
            // both.
            if (setup.value == kResetSio) {
                ++chip_.resets;
                fifo_.clear();
            } else if (setup.value == kPurgeToHost) {
                ++chip_.purges_to_host;
                fifo_.clear();
            } else if (setup.value == kPurgeFromHost) {
                ++chip_.purges_from_host;
            }
            return {};
        case kSioModemControl:
            chip_.modem_control = setup.value;
            return {};
        case kSioSetFlowControl:
            // Only the index's high byte is kept; a change may release writes held by RTS/CTS.
            chip_.flow_control = static_cast<std::uint16_t>(setup.index >> 8);
            ReleaseWritesLocked();
            return {};
        case kSioSetBaudRate:
            chip_.baud_divisor = setup.value | static_cast<std::uint32_t>(setup.index) << 16;
            return {};
        case kSioSetData:
            chip_.data_format = setup.value;
            return {};
        case kSioPollModemStatus:
            return ControlResult{0, {kStatus0, kStatus1}};
        case kSioSetEventChar:
        case kSioSetErrorChar:
            return {};
        case kSioSetLatencyTimer:
            // The chip takes 1 to 255; 0 would mean a timer that never waits.
            chip_.latency_ms = std::max<unsigned>(1, setup.value & 0xFF);
            return {};
        case kSioGetLatencyTimer:
            return ControlResult{0, {static_cast<std::uint8_t>(chip_.latency_ms)}};
        case kSioSetBitmode:
            chip_.bitmode = setup.value;
            ReleaseWritesLocked();
            return {};
        case kSioReadPins:
            return ControlResult{0, {0xFF}};
        case kSioReadEeprom:
            return ControlResult{0, {0xFF, 0xFF}};  // an erased EEPROM word
        default:
            return ControlResult{-EPIPE, {}};
    }
}

// Only bulk (type 3) transfers on the two endpoints are taken; false for anything else.
bool FtdiBridge::Submit(const UrbInfo& urb, std::span<const std::uint8_t> out) {
    if (urb.endpoint == kEndpointOut && urb.type == 3) {
        if (WritesHeldLocked()) {
            // The bytes are copied because this write completes later, after the stall, flow
            // control or bit mode lets go.
            stalled_.push_back({urb.id, std::vector<std::uint8_t>(out.begin(), out.end())});
            return true;
        }
        pacing_.FromHostLocked(out);
        // Completes at once with the full length, once pacing has taken the bytes; answers then
        // follow through the pump and serve.
        emulation_.CompleteLocked(urb.id, 0, {}, out.size());
        pacing_.PumpLocked();
        ServeLocked();
        return true;
    }
    if (urb.endpoint == kEndpointIn && urb.type == 3) {
        // Reads queue oldest first; only the front one is filled.
        in_urbs_.push_back(urb);
        ServeLocked();
        return true;
    }
    return false;
}

// Drops the transfer from both queues. If it was the read being filled, head_ is dropped with it.
// With no read left to flush into, the latency timer is cancelled.
void FtdiBridge::Cancelled(std::uint64_t id) {
    std::erase_if(stalled_, [id](const HeldWrite& write) { return write.id == id; });
    if (!in_urbs_.empty() && in_urbs_.front().id == id) {
        // Packets already in a cancelled read are lost, as on the bus.
        head_.clear();
    }
    std::erase_if(in_urbs_, [id](const UrbInfo& urb) { return urb.id == id; });
    if (in_urbs_.empty() && latency_armed_) {
        emulation_.CancelTimerLocked(latency_timer_);
        latency_armed_ = false;
    }
}

// Only interface 0 with alternate setting 0 exists.
int FtdiBridge::SetInterface(unsigned interface, unsigned alternate) {
    return interface == 0 && alternate == 0 ? 0 : EINVAL;
}

void FtdiBridge::ArriveLocked(const std::vector<std::uint8_t>& bytes) {
    fifo_.insert(fifo_.end(), bytes.begin(), bytes.end());
}

// Places whole 62-byte payloads, each behind the status bytes, while fifo_ holds a full payload
// and the read has room for 64 more. E.g. a 512-byte read takes 8 packets and completes; a 64-byte
// read completes after one. A read that can still take a packet waits, and the latency timer is
// armed.
void FtdiBridge::ServeLocked() {
    while (!in_urbs_.empty()) {
        const UrbInfo urb = in_urbs_.front();
        while (fifo_.size() >= kPacketData && head_.size() + kPacketSize <= urb.length) {
            head_.push_back(kStatus0);
            head_.push_back(kStatus1);
            head_.insert(head_.end(), fifo_.begin(), fifo_.begin() + kPacketData);
            fifo_.erase(fifo_.begin(), fifo_.begin() + kPacketData);
        }
        // Full packets end a read only when it has no room for another.
        if (!head_.empty() && head_.size() + kPacketSize > urb.length) {
            emulation_.CompleteLocked(urb.id, 0, head_);
            head_.clear();
            in_urbs_.pop_front();
            continue;
        }
        // Armed once and not restarted on later calls, so it fires latency_ms after the first
        // wait, not after the last byte arrived.
        if (!latency_armed_) {
            latency_armed_ = true;
            latency_timer_ = emulation_.ScheduleLocked(std::chrono::milliseconds(chip_.latency_ms),
                                                       [this] { LatencyExpiredLocked(); });
        }
        return;
    }
}

// Completes the oldest read with its placed packets plus one short packet. E.g. 10 bytes in fifo_,
// empty head_ and a 512-byte read: room = min(62, 510) = 62, count = 10, so 12 bytes go back. With
// fifo_ empty, the short packet is the status bytes alone.
void FtdiBridge::LatencyExpiredLocked() {
    latency_armed_ = false;
    if (in_urbs_.empty()) return;
    // The timer flushes what the chip holds as a short packet, status bytes
    // first, which also tells the host that the read is over.
    const UrbInfo urb = in_urbs_.front();
    in_urbs_.pop_front();
    // A read with no room even for the two status bytes completes with only the packets already
    // placed.
    if (urb.length >= head_.size() + 2) {
        const std::size_t room = std::min(kPacketData, urb.length - head_.size() - 2);
        const std::size_t count = std::min(room, fifo_.size());
        head_.push_back(kStatus0);
        head_.push_back(kStatus1);
        head_.insert(head_.end(), fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(count));
        fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(count));
    }
    emulation_.CompleteLocked(urb.id, 0, head_);
    head_.clear();
    // Later reads are served from what remains, which may arm the timer again.
    ServeLocked();
}

}  // namespace QelSim
