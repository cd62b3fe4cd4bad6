// UsbPacing: a PacedLink between an emulated USB device's endpoints and the
// simulated system, driven by the emulation's timer. Host bytes written to
// the device go in; answers that have reached the device's IN side are
// handed to the model's `arrived` callback, at once when nothing delays
// them, or from the emulation's timer thread when they are due.
//
// Every call, and every callback, runs with the emulation's lock held (on
// umockdev's handler thread, the timer thread or an owner holding the lock).
// The timer it arms is dropped with the emulation's others when the device
// is detached. Nothing fails.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sim/PacedLink.h"
#include "sim/usb/UsbDeviceEmulation.h"

namespace QelSim {

class UsbPacing {
public:
    using Arrived = std::function<void(std::vector<PacedLink::Answer>& answers)>;

    UsbPacing(UsbDeviceEmulation& emulation, PacedLink::Handler handler, Arrived arrived)
        : emulation_(emulation), link_({}, std::move(handler)), arrived_(std::move(arrived)) {}

    void SetPacingLocked(const Pacing& pacing);
    // Bytes the host wrote to the device now.
    void FromHostLocked(std::span<const std::uint8_t> bytes);
    // Hands what is due to `arrived` and arms the timer for what comes next.
    void PumpLocked();

private:
    using Clock = UsbDeviceEmulation::Clock;

    UsbDeviceEmulation& emulation_;
    PacedLink link_;
    Arrived arrived_;
    std::vector<PacedLink::Answer> due_;
    struct Armed {
        Clock::time_point at;
        UsbDeviceEmulation::TimerId id;
    };
    std::optional<Armed> armed_;
};

}  // namespace QelSim
