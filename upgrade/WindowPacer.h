// WindowPacer: how much image data the upgrade engine sends at once, and
// when, in the controller's programming phase.
//
// The engine sends a window of data reports, queues a status poll and a
// free-space read right behind it and awaits that pair; the next window goes
// out once the pair is answered. The pacer sizes each window from two things
// it learns during the run:
//  - the controller's buffer and the pace its flash drains it: a controller
//    whose buffer is still mostly full is given time (at most a status poll
//    period, once per window) to free about three quarters of it, so that it
//    gets few large windows rather than many that each fill the few bytes it
//    drained during a round trip;
//  - how fast it answers: every awaited exchange is a sample of the round trip
//    of the n reports in front of its answer, which the pacer models as
//    L + n * h (L the link's latency, h the controller's handling time per
//    report). A window holds no more reports than let the pair behind it be
//    answered within half the reply timeout, so that a controller that handles
//    reports one after another, slowly, never has a poll wait out the reply
//    timeout behind a window it is still working through.
// A quick controller, whose windows cost far less than half the reply
// timeout, gets every window exactly as its free space allows, as before.
//
// Samples: single status polls (n = 1) give L + h; a window and the pair
// queued right behind it give L + (n + 2) h. Until a window has been timed,
// the pacer assumes the round trip of one report is all handling time (L =
// 0), which keeps the first window safe on a slow controller and costs a
// link with high latency one small window.
//
// One thread (the engine's worker); no locks. Times are given by the caller,
// so tests need no clock. Nothing fails: without samples nothing is limited.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace Qel {

class WindowPacer {
public:
    using Clock = std::chrono::steady_clock;

    // The most a data report carries, and the granule of its size.
    static constexpr std::size_t kMaxBlock = 64;
    static constexpr std::size_t kBlockGranule = 16;
    // The longest wait for the buffer to drain before a window.
    static constexpr std::chrono::milliseconds kLongestDrainWait{25};

    // `reply_timeout`: how long the connection waits for an answer before it
    // gives the exchange up.
    explicit WindowPacer(std::chrono::milliseconds reply_timeout);

    // Forgets everything learnt (a new run).
    void Reset();

    // `reports` were queued, not awaited, at `when` (commands, a window).
    void Sent(std::size_t reports, Clock::time_point when);
    // An awaited exchange of `reports` reports, queued at `sent`, was answered
    // at `answered`; every report queued before it has been answered too.
    void Answered(std::size_t reports, Clock::time_point sent, Clock::time_point answered);
    // An awaited exchange ended without its answer: no sample, and nothing
    // queued before it is outstanding any more.
    void NoAnswer() { outstanding_ = 0; }

    // Whether to ask the controller for its status and free space before the
    // next window: after every window, with less than a full block of room
    // known, and after a wait for the buffer to drain.
    bool MustAsk(std::size_t free) const { return must_ask_ || free < kMaxBlock; }
    // The free space the controller reported at `now`. Returns how long to
    // let it drain before asking again, or zero to send a window now.
    Clock::duration FreeSpaceReported(std::size_t free, Clock::time_point now);
    // The most data reports the next window may hold; none when nothing
    // limits it.
    std::optional<std::size_t> ReportsPerWindow() const;
    // A window of `reports` reports went out at `now`, leaving `left` bytes of
    // the reported free space. Returns how long to wait before asking again.
    Clock::duration WindowSent(std::size_t reports, std::size_t left, Clock::time_point now);

    // What the pacer has learnt (diagnostics and tests): L + h, and h.
    std::optional<Clock::duration> OneReportRoundTrip() const { return one_report_; }
    std::optional<Clock::duration> HandlingPerReport() const { return per_report_; }

private:
    // With `free` bytes free now, how long until about three quarters of the
    // buffer should be free at the pace measured; zero when that much is free
    // already or no pace is known.
    Clock::duration UntilMostlyFree(std::size_t free) const;

    const Clock::duration half_reply_timeout_;

    // Reports queued since the last answer, and when the first of them went.
    std::size_t outstanding_ = 0;
    Clock::time_point outstanding_since_{};
    // The round-trip model: L + h (the quickest single report seen) and h.
    std::optional<Clock::duration> one_report_;
    std::optional<Clock::duration> per_report_;

    // The drain model: the most free space reported this run (the buffer,
    // near enough), when the last window went out and the room it left, and
    // the pace the buffer drained at since.
    std::size_t largest_free_ = 0;
    std::optional<Clock::time_point> window_sent_;
    std::size_t window_left_ = 0;
    double drain_rate_ = 0;  // bytes per second; 0 until known
    // Waited for room since the last window (at most once per window), and
    // the next window waits for an answer first.
    bool waited_ = false;
    bool must_ask_ = false;
};

}  // namespace Qel
