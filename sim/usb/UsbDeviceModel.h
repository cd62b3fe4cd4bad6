// The device side of an emulated USB device: what a UsbDeviceEmulation asks
// of the model behind it. The emulation speaks usbfs to the host; the model
// answers control requests and decides when each bulk or interrupt URB ends.
//
// Every hook is called with the emulation's lock held (see
// UsbDeviceEmulation::Lock), on umockdev's handler thread, the emulation's
// timer thread or the thread of a caller that holds the lock. Hooks never
// block; a URB that cannot end yet stays with the model until it calls
// UsbDeviceEmulation::CompleteLocked or the emulation reports it Cancelled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace QelSim {

struct SetupPacket {
    std::uint8_t request_type = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;

    bool IsIn() const { return (request_type & 0x80) != 0; }
    // Bits 6..5: 0 standard, 1 class, 2 vendor.
    unsigned Kind() const { return (request_type >> 5) & 3u; }
};

struct ControlResult {
    int status = 0;                  // 0, or a negative errno such as -EPIPE for a stall
    std::vector<std::uint8_t> data;  // IN data (cut to the request's length by the emulation)
};

struct UrbInfo {
    std::uint64_t id = 0;       // unique while the URB is pending
    std::uint8_t endpoint = 0;  // bit 7 set: IN
    std::uint8_t type = 0;      // usbfs URB type: 1 interrupt, 3 bulk
    std::size_t length = 0;     // buffer length the host gave

    bool IsIn() const { return (endpoint & 0x80) != 0; }
};

class UsbDeviceModel {
public:
    virtual ~UsbDeviceModel() = default;

    // A control transfer on endpoint 0 (OUT data in `data`). Ends at once.
    virtual ControlResult Control(const SetupPacket& setup, std::span<const std::uint8_t> data) = 0;
    // A bulk or interrupt URB; `out` holds its data for OUT endpoints. False
    // refuses it (an endpoint the current setting does not have).
    virtual bool Submit(const UrbInfo& urb, std::span<const std::uint8_t> out) = 0;
    // The host is discarding a pending IN URB: the data it carries, when the
    // device's packet got to it before the cancel took effect (a host
    // controller then hands the URB back cancelled, with that data). Called
    // just before Cancelled.
    virtual std::vector<std::uint8_t> DataBeforeCancel(const UrbInfo&) { return {}; }
    // The URB will not be completed by the model any more (discarded by the
    // host, its client went away, or the device was unplugged).
    virtual void Cancelled(std::uint64_t id) = 0;
    // SET_INTERFACE; 0 or a positive errno.
    virtual int SetInterface(unsigned interface, unsigned alternate) = 0;
};

}  // namespace QelSim
