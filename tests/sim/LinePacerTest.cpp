// The serial line's timing and faults, on a hand-driven clock: what the
// pseudo-terminal front end writes when.
#include <gtest/gtest.h>

#include <vector>

#include "sim/serial/LinePacer.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = QelSim::LinePacer::Clock;

const Clock::time_point kStart{std::chrono::seconds{1000}};

// 1000 baud: a byte takes exactly 10 ms.
TEST(LinePacer, HostBytesAreHeardOneByteTimeApartFromWhenTheyWereRead) {
    QelSim::LinePacer pacer(1000, {});
    pacer.HostBytesRead(kStart, Bytes{1, 2, 3});
    EXPECT_TRUE(pacer.TakeHeard(kStart + 9ms).empty());
    EXPECT_EQ(pacer.TakeHeard(kStart + 20ms), (Bytes{1, 2}));
    // Bytes read while earlier ones are still on the line queue behind them.
    pacer.HostBytesRead(kStart + 21ms, Bytes{4});
    EXPECT_EQ(pacer.NextDue(), kStart + 40ms);  // the front end wakes once the last is heard
    EXPECT_EQ(pacer.TakeHeard(kStart + 39ms), (Bytes{3}));
    EXPECT_EQ(pacer.TakeHeard(kStart + 40ms), (Bytes{4}));
    EXPECT_FALSE(pacer.NextDue());
}

TEST(LinePacer, AnswersLeaveInOrderOneByteTimePerByteOnceReady) {
    QelSim::LinePacer pacer(1000, {});
    pacer.QueueAnswer(kStart + 50ms, Bytes{1, 2});
    pacer.QueueAnswer(kStart, Bytes{3});  // may not overtake the first
    EXPECT_TRUE(pacer.Sendable(kStart + 59ms, 100).empty());
    EXPECT_EQ(pacer.NextDue(), kStart + 70ms);  // the first answer complete
    EXPECT_EQ(pacer.Sendable(kStart + 60ms, 100), (Bytes{1}));
    EXPECT_EQ(pacer.Sendable(kStart + 80ms, 100), (Bytes{1, 2, 3}));
    EXPECT_EQ(pacer.Sendable(kStart + 80ms, 2), (Bytes{1, 2}));
    pacer.Sent(kStart + 80ms, 2);  // the writer took only two
    EXPECT_EQ(pacer.AnswersSent(), 1u);
    EXPECT_EQ(pacer.Sendable(kStart + 80ms, 100), (Bytes{3}));
    pacer.Sent(kStart + 80ms, 1);
    EXPECT_EQ(pacer.AnswersSent(), 2u);
    EXPECT_FALSE(pacer.NextDue());
}

TEST(LinePacer, UnpacedLineHandsEverythingOnAtOnce) {
    QelSim::LinePacer pacer(0, {});
    pacer.HostBytesRead(kStart, Bytes{1, 2, 3});
    EXPECT_EQ(pacer.TakeHeard(kStart), (Bytes{1, 2, 3}));
    pacer.QueueAnswer(kStart, Bytes{4, 5});
    EXPECT_EQ(pacer.Sendable(kStart, 100), (Bytes{4, 5}));
}

TEST(LinePacer, FaultsStrikeTheBytesAndAnswersTheyName) {
    QelSim::LineFaults faults;
    faults.lose_byte_every = 3;
    faults.flip_bit_every = 4;
    faults.pause_mid_report = 100ms;
    faults.pause_every = 2;
    QelSim::LinePacer pacer(0, faults);
    const Bytes answer{0x10, 0x20, 0x30, 0x40};
    pacer.QueueAnswer(kStart, answer);  // bytes 1..4: 3 lost, 4 flipped
    pacer.QueueAnswer(kStart, answer);  // bytes 5..8: 6 lost, 8 flipped; paused after two
    // Byte 4 is the first flip (flip count 1 -> bit 1), byte 8 the second (bit 2).
    EXPECT_EQ(pacer.Sendable(kStart, 100), (Bytes{0x10, 0x20, 0x40 ^ 0x02, 0x10}));
    EXPECT_EQ(pacer.NextDue(), kStart);
    pacer.Sent(kStart, 4);
    EXPECT_EQ(pacer.AnswersSent(), 1u);
    EXPECT_EQ(pacer.NextDue(), kStart + 100ms);  // the second half waits out the pause
    EXPECT_EQ(pacer.Sendable(kStart + 100ms, 100), (Bytes{0x30, 0x40 ^ 0x04}));
    pacer.Sent(kStart + 100ms, 2);
    EXPECT_EQ(pacer.AnswersSent(), 2u);
}

}  // namespace
