// The pacing of the programming phase, fed with the round trips and free
// spaces a run would see: windows sized so that the poll behind them is
// answered within half the reply timeout, and the buffer's drain pace.
#include "upgrade/WindowPacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace {

using namespace std::chrono_literals;
using Qel::WindowPacer;
using Clock = WindowPacer::Clock;

constexpr auto kReplyTimeout = 2000ms;
constexpr std::size_t kFullWindow = 4096 / WindowPacer::kMaxBlock;

// A controller and its link as the model sees them: L, and h per report.
struct Controller {
    Clock::duration latency;
    Clock::duration per_report;
    Clock::duration RoundTrip(std::size_t reports) const {
        return latency + per_report * static_cast<Clock::rep>(reports);
    }
};

// Drives the pacer through the opening of a run and its polls before the
// erase is done, then `windows` windows, each as large as the pacer allows of
// a 4096-byte buffer that is always free again, with the pair behind it.
// Returns the window sizes sent.
std::vector<std::size_t> PaceRun(WindowPacer& pacer, const Controller& device, int windows) {
    Clock::time_point now{};
    pacer.Sent(2, now);  // Clear and Upgrade
    pacer.Answered(1, now, now + device.RoundTrip(3));
    now += device.RoundTrip(3);
    for (int poll = 0; poll < 4; ++poll) {
        now += 25ms;
        pacer.Answered(1, now, now + device.RoundTrip(1));
        now += device.RoundTrip(1);
    }
    std::vector<std::size_t> sizes;
    for (int k = 0; k < windows; ++k) {
        const std::size_t size = std::min(pacer.ReportsPerWindow().value_or(kFullWindow), kFullWindow);
        sizes.push_back(size);
        pacer.WindowSent(size, 0, now);
        const Clock::duration answered_after = device.RoundTrip(size + 2);
        pacer.Answered(2, now, now + answered_after);
        now += answered_after;
        EXPECT_EQ(pacer.FreeSpaceReported(4096, now), Clock::duration::zero());
    }
    return sizes;
}

struct PacingCase {
    const char* name;
    Controller device;
    std::size_t first;  // the first window
    std::size_t later;  // every window after it
};

// Quick controllers keep whole windows; one that handles reports one after
// another at 60 ms gets windows whose pair is answered within half the reply
// timeout from the first window on; a link of long latency costs one smaller
// window, then whole ones again.
TEST(WindowPacer, WindowsKeepThePollBehindThemWithinHalfTheReplyTimeout) {
    const PacingCase cases[] = {
        {"in memory", {50us, 2us}, kFullWindow, kFullWindow},
        {"local network", {200us, 30us}, kFullWindow, kFullWindow},
        {"serial line at 115200 baud", {1ms, 6300us}, kFullWindow, kFullWindow},
        {"60 ms per report", {1ms, 60ms}, 14, 14},
        {"150 ms round trip", {150ms, 50us}, 15, kFullWindow},
    };
    for (const PacingCase& c : cases) {
        SCOPED_TRACE(c.name);
        WindowPacer pacer(kReplyTimeout);
        const std::vector<std::size_t> sizes = PaceRun(pacer, c.device, 4);
        EXPECT_EQ(sizes.front(), c.first);
        for (std::size_t k = 1; k < sizes.size(); ++k) EXPECT_EQ(sizes[k], c.later) << "window " << k;
        for (std::size_t size : sizes) EXPECT_LE(c.device.RoundTrip(size + 2), kReplyTimeout / 2 + c.device.latency);
    }
}

// The pair asked after a wait for the buffer to drain was not sent with the
// window in front of it: its round trip is no sample of that window.
TEST(WindowPacer, AnExchangeNotSentWithTheWindowBeforeItIsNoSample) {
    WindowPacer pacer(kReplyTimeout);
    const Controller quick{200us, 30us};
    PaceRun(pacer, quick, 1);
    const auto learnt = pacer.HandlingPerReport();
    Clock::time_point now = Clock::time_point{} + 10s;
    pacer.WindowSent(64, 0, now);
    // A late answer, long after the pair went out behind a drain wait.
    pacer.Answered(2, now + 20ms, now + 20ms + 3s);
    EXPECT_EQ(pacer.HandlingPerReport(), learnt);
    EXPECT_GE(pacer.ReportsPerWindow().value_or(kFullWindow), kFullWindow);
}

// A slow flash: the pacer learns the buffer and the pace it drains at, and
// holds the next question until about three quarters of it should be free
// (never longer than the longest drain wait, and once per window); a quick
// flash is never waited for.
TEST(WindowPacer, WaitsOncePerWindowForASlowFlashToFreeMostOfItsBuffer) {
    WindowPacer pacer(kReplyTimeout);
    Clock::time_point now{};
    EXPECT_EQ(pacer.FreeSpaceReported(4096, now), Clock::duration::zero()) << "no pace known yet";
    EXPECT_EQ(pacer.WindowSent(64, 0, now), Clock::duration::zero());
    EXPECT_TRUE(pacer.MustAsk(4096)) << "a window is always followed by a question";

    // 1024 bytes drained in 8 ms: 128 KiB/s; 3072 are wanted, 2048 more take 16 ms.
    now += 8ms;
    const Clock::duration wait = pacer.FreeSpaceReported(1024, now);
    EXPECT_GT(wait, 15ms);
    EXPECT_LT(wait, 17ms);
    EXPECT_TRUE(pacer.MustAsk(4096)) << "asked again after the wait";
    now += wait;
    EXPECT_EQ(pacer.FreeSpaceReported(2000, now), Clock::duration::zero()) << "once per window";
    EXPECT_FALSE(pacer.MustAsk(2000));

    // Far slower: the wait is cut to the longest drain wait.
    EXPECT_EQ(pacer.WindowSent(31, 16, now), WindowPacer::kLongestDrainWait);
    now += WindowPacer::kLongestDrainWait;
    EXPECT_EQ(pacer.FreeSpaceReported(48, now), Clock::duration::zero()) << "waited already for this window";

    // A quick flash, all free again whenever asked.
    WindowPacer quick(kReplyTimeout);
    quick.FreeSpaceReported(4096, now);
    quick.WindowSent(64, 0, now);
    EXPECT_EQ(quick.FreeSpaceReported(4096, now + 1ms), Clock::duration::zero());
}

}  // namespace
