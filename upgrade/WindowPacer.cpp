#include "upgrade/WindowPacer.h"

#include <algorithm>

namespace Qel {
namespace {

using Clock = WindowPacer::Clock;

// Reports queued this close together went out as one burst: the answer to
// the last of them waited for all of them.
constexpr auto kTogether = std::chrono::milliseconds(2);
// A drain wait shorter than this costs more than the question it saves.
constexpr auto kShortestDrainWait = std::chrono::milliseconds(1);
// Reports that travel behind a window: the status poll and the free-space read.
constexpr std::size_t kPairBehindWindow = 2;

}  // namespace

WindowPacer::WindowPacer(std::chrono::milliseconds reply_timeout)
    : half_reply_timeout_(std::chrono::duration_cast<Clock::duration>(reply_timeout) / 2) {}

void WindowPacer::Reset() {
    outstanding_ = 0;
    one_report_.reset();
    per_report_.reset();
    largest_free_ = 0;
    window_sent_.reset();
    window_left_ = 0;
    drain_rate_ = 0;
    waited_ = false;
    must_ask_ = false;
}

void WindowPacer::Sent(std::size_t reports, Clock::time_point when) {
    if (reports == 0) return;
    if (outstanding_ == 0) outstanding_since_ = when;
    outstanding_ += reports;
}

void WindowPacer::Answered(std::size_t reports, Clock::time_point sent, Clock::time_point answered) {
    // Reports queued well before this exchange were being handled, or had
    // been, while it waited to go: its round trip says nothing clear about
    // them, so it is no sample.
    const bool together = outstanding_ == 0 || sent - outstanding_since_ <= kTogether;
    const std::size_t n = reports + outstanding_;
    const Clock::time_point first = outstanding_ == 0 ? sent : outstanding_since_;
    outstanding_ = 0;
    if (!together || n == 0 || answered < first) return;
    const Clock::duration round_trip = answered - first;
    if (n == 1) {
        // The quickest is the truest: a slower one waited for a busy host.
        one_report_ = one_report_ ? std::min(*one_report_, round_trip) : round_trip;
        return;
    }
    // Until one report's round trip is known, all of it counts as handling.
    const Clock::duration latency_and_one = one_report_ ? *one_report_ : Clock::duration::zero();
    const Clock::duration handling =
        one_report_ ? (round_trip - latency_and_one) / static_cast<Clock::rep>(n - 1)
                    : round_trip / static_cast<Clock::rep>(n);
    per_report_ = std::max(handling, Clock::duration::zero());
}

std::optional<std::size_t> WindowPacer::ReportsPerWindow() const {
    const std::optional<Clock::duration> handling = per_report_ ? per_report_ : one_report_;
    if (!handling || *handling <= Clock::duration::zero()) return std::nullopt;
    const Clock::duration latency =
        per_report_ && one_report_ ? std::max(*one_report_ - *per_report_, Clock::duration::zero())
                                   : Clock::duration::zero();
    const Clock::duration budget = half_reply_timeout_ - latency;
    const auto fit = budget > Clock::duration::zero() ? static_cast<std::size_t>(budget / *handling) : 0;
    // At least one block, or the run could never end: a controller that slow
    // shows itself in its timeouts.
    return fit > kPairBehindWindow + 1 ? fit - kPairBehindWindow : 1;
}

Clock::duration WindowPacer::FreeSpaceReported(std::size_t free, Clock::time_point now) {
    must_ask_ = false;
    largest_free_ = std::max(largest_free_, free);
    if (window_sent_ && free > window_left_) {
        const double seconds = std::chrono::duration<double>(now - *window_sent_).count();
        if (seconds > 0) drain_rate_ = static_cast<double>(free - window_left_) / seconds;
    }
    // Most of the buffer still full: wait for more rather than send into the
    // few bytes it drained meanwhile; once per window, so that a controller
    // that never frees that much of what it once reported still gets data.
    if (waited_) return Clock::duration::zero();
    const Clock::duration wait = UntilMostlyFree(free);
    if (wait > Clock::duration::zero()) {
        waited_ = true;
        must_ask_ = true;
    }
    return wait;
}

Clock::duration WindowPacer::WindowSent(std::size_t reports, std::size_t left, Clock::time_point now) {
    Sent(reports, now);
    window_left_ = left;
    window_sent_ = now;
    // The next window waits for the answers to this one.
    must_ask_ = true;
    // The next question comes when most of the buffer should be free again,
    // so that one round trip brings the next window.
    const Clock::duration wait = UntilMostlyFree(left);
    waited_ = wait > Clock::duration::zero();
    return wait;
}

Clock::duration WindowPacer::UntilMostlyFree(std::size_t free) const {
    const std::size_t wanted = largest_free_ * 3 / 4;
    if (free >= wanted || drain_rate_ <= 0) return Clock::duration::zero();
    const std::chrono::duration<double> wait(static_cast<double>(wanted - free) / drain_rate_);
    // A controller that drains that fast keeps the engine busy anyway.
    if (wait < kShortestDrainWait) return Clock::duration::zero();
    if (wait >= kLongestDrainWait) return kLongestDrainWait;
    return std::chrono::duration_cast<Clock::duration>(wait);
}

}  // namespace Qel
