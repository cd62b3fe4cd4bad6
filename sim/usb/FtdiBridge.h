// An FTDI USB bridge (FT232R in FIFO mode) on a UsbTestBed, with a simulated
// Qel System's report stream behind it: host bytes written to bulk OUT 0x02
// go to the Device, its answers come back on bulk IN 0x81 in 64-byte packets
// that each start with two modem-status bytes. As on the chip, answer bytes
// wait until a packet is full or the latency timer (16 ms after reset, set
// by the SIO request) runs out; an IN transfer with nothing to carry then
// ends with the status bytes alone. SIO vendor requests are decoded and kept;
// under RTS/CTS flow control (the line's CTS is never asserted) and in any
// bit-bang mode the chip takes no byte for the UART, so writes stall until
// both are switched off again, as a chip an earlier program left that way
// does. Neither state is cleared by a reset, as on the chip. A report time
// and a link delay (SetPacing) pace the answers as a PacedLink does, before
// the chip's own packets and latency timer.
//
// With a kernel driver bound when plugged, the chip also has the serial port
// that driver makes (ttyUSBn below its interface, a node backed by a
// pseudo-terminal), which another program may hold open (HoldTty). What is
// not modelled: the port does not go away while the driver is detached, and
// the modem lines never change.
//
// Threads: the emulation's (see UsbDeviceEmulation); the owner's thread sets
// faults, unplugs and reads state, all under the emulation's lock. The Device
// is used only under that lock (WithDevice). Failure: the constructor throws
// std::runtime_error when the device cannot be plugged.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/Device.h"
#include "sim/usb/UsbDescriptors.h"
#include "sim/usb/UsbDeviceEmulation.h"
#include "sim/usb/UsbPacing.h"

namespace QelSim {

struct FtdiOptions {
    std::string serial = "QelF0001";
    std::string manufacturer = "FTDI";
    std::string product = "FT232R USB UART";
    // A kernel driver bound to the interface when plugged ("ftdi_sio" as on
    // a real host; empty for none). Claiming needs it detached first.
    std::string kernel_driver;
};

// What the host has set on the chip through SIO requests.
struct FtdiChipState {
    unsigned latency_ms = 16;
    std::uint32_t baud_divisor = 0;  // value | index << 16 of the last SET_BAUDRATE
    std::uint16_t data_format = 0x0008;
    std::uint16_t flow_control = 0;  // high byte of the SET_FLOW_CTRL index
    std::uint16_t modem_control = 0;
    std::uint16_t bitmode = 0;
    unsigned resets = 0;
    unsigned purges_to_host = 0;    // answer bytes thrown away (SIO_TCIFLUSH)
    unsigned purges_from_host = 0;  // SIO_TCOFLUSH
};

class FtdiBridge final : public UsbDeviceModel {
public:
    static constexpr std::uint16_t kVendor = 0x0403;
    static constexpr std::uint16_t kProduct = 0x6001;
    static constexpr std::uint16_t kBcdDevice = 0x0600;
    static constexpr std::size_t kPacketSize = 64;
    static constexpr std::uint8_t kStatus0 = 0x01;  // modem status: CTS/DSR clear, reserved bit
    static constexpr std::uint8_t kStatus1 = 0x60;  // line status: transmitter empty

    // `device` must outlive the bridge; it is used under the emulation's lock.
    FtdiBridge(UsbTestBed& bed, Device& device, FtdiOptions options = {});
    ~FtdiBridge() override;

    UsbDeviceEmulation& Emulation() { return emulation_; }
    const std::string& Serial() const { return options_.serial; }

    // The controller's report time and the link's delay (none at first).
    void SetPacing(const Pacing& pacing);
    // Writes to bulk OUT 0x02 are held and never end while stalled (the
    // host's write times out); when the stall ends, the writes still held go
    // through, as on a chip whose input FIFO drains again.
    void SetOutStalled(bool stalled);
    // Another process has claimed the interface: claims answer EBUSY.
    void SetHeldElsewhere(bool held);
    // This process opens the chip's serial port node and keeps it open (as a
    // terminal program would), or closes it again. False when the chip has
    // no serial port (no kernel driver) or the node cannot be opened.
    bool HoldTty(bool held);
    // The serial port node ("/dev/ttyUSB0"), empty without a kernel driver.
    const std::string& TtyNode() const { return tty_node_; }
    void Unplug() { emulation_.Unplug(); }
    FtdiChipState ChipState() const;
    // Runs `f(device)` under the emulation's lock.
    template <typename F>
    auto WithDevice(F f) {
        const auto lock = emulation_.Lock();
        return f(device_);
    }

    ControlResult Control(const SetupPacket& setup, std::span<const std::uint8_t> data) override;
    bool Submit(const UrbInfo& urb, std::span<const std::uint8_t> out) override;
    void Cancelled(std::uint64_t id) override;
    int SetInterface(unsigned interface, unsigned alternate) override;

private:
    static DescriptorSet Descriptors(const FtdiOptions& options);
    ControlResult VendorLocked(const SetupPacket& setup);
    void ArriveLocked(const std::vector<std::uint8_t>& bytes);
    void ServeLocked();
    void LatencyExpiredLocked();
    // Whether the chip takes bytes for its UART now.
    bool WritesHeldLocked() const;
    // Lets the held writes through once nothing holds them any more.
    void ReleaseWritesLocked();
    void AddSerialPort(UsbTestBed& bed);

    Device& device_;
    FtdiOptions options_;
    DescriptorSet descriptors_;
    // Guarded by the emulation's lock:
    FtdiChipState chip_;
    bool out_stalled_ = false;
    std::deque<std::uint8_t> fifo_;   // answer bytes the chip holds for the host
    std::deque<UrbInfo> in_urbs_;     // pending reads, oldest first
    std::vector<std::uint8_t> head_;  // packets already placed in the oldest read
    struct HeldWrite {
        std::uint64_t id;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<HeldWrite> stalled_;  // writes held by the stall fault, oldest first
    bool latency_armed_ = false;
    UsbDeviceEmulation::TimerId latency_timer_ = 0;
    // Guarded by the emulation's lock; it only keeps a reference to the
    // emulation until the emulation calls in.
    UsbPacing pacing_;
    UsbDeviceEmulation emulation_;  // last: plugged once the model is whole
    std::string tty_node_;          // set once at construction
    int tty_fd_ = -1;               // owner's thread: HoldTty
};

}  // namespace QelSim
