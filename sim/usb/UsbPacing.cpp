/*
 * Feeds host bytes into the paced link stamped with the current time and hands due answers to
 * `arrived`, keeping one emulation timer armed for the link's next due time.
 */
#include "sim/usb/UsbPacing.h"

namespace QelSim {

void UsbPacing::SetPacingLocked(const Pacing& pacing) {
    link_.SetPacing(pacing);
}

void UsbPacing::FromHostLocked(std::span<const std::uint8_t> bytes) {
    link_.FromHost(Clock::now(), bytes);
}

void UsbPacing::PumpLocked() {
    const Clock::time_point now = Clock::now();
    due_.clear();
    link_.ToHost(now, due_);
    if (!due_.empty()) arrived_(due_);
    const std::optional<Clock::time_point> next = link_.NextDue();
    // A timer already armed at or before the next due time will pump it anyway, so only a later
    // one is cancelled and replaced.
    if (!next || (armed_ && armed_->at <= *next)) return;
    if (armed_) emulation_.CancelTimerLocked(armed_->id);
    const UsbDeviceEmulation::TimerId id = emulation_.ScheduleLocked(*next - now, [this] {
        // Cleared first so the nested pump sees no timer armed and can arm the next one.
        armed_.reset();
        PumpLocked();
    });
    armed_ = Armed{*next, id};
}

}  // namespace QelSim
