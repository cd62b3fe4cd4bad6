// The simulated system's pacing on a hand-driven clock: a controller that
// handles reports one after another, a link that delays every frame, and the
// two together between a front end and the device.
#include <gtest/gtest.h>

#include <vector>

#include "sim/Device.h"
#include "sim/LinkDelay.h"
#include "sim/PacedLink.h"
#include "sim/ReportQueue.h"
#include "tests/sim/SimHost.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::steady_clock::time_point;

const TimePoint kStart{std::chrono::seconds{1000}};
const Bytes kStatusPoll = QelSimTest::Read(0x20, 0, 4);
const Bytes kDataBlock = QelSimTest::Write(0x20, 1, Bytes(64, 0xA5));

Bytes Joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// When each report the queue holds is handled, in order.
std::vector<TimePoint> HandledTimes(QelSim::ReportQueue& queue) {
    std::vector<TimePoint> times;
    QelSim::ReportQueue::Report report;
    while (queue.TakeHandled(TimePoint::max(), report)) times.push_back(report.handled);
    return times;
}

TEST(ReportQueue, HandlesReportsOneAfterAnotherFromArrivalOrFromThePreviousOne) {
    QelSim::ReportQueue queue(35ms);
    // A window: 64 data blocks and the status poll behind them, in one write.
    std::vector<Bytes> window(64, kDataBlock);
    window.push_back(kStatusPoll);
    queue.Arrived(kStart, Joined(window));
    ASSERT_EQ(queue.NextHandled(), kStart + 35ms);
    QelSim::ReportQueue::Report first;
    EXPECT_FALSE(queue.TakeHandled(kStart + 34ms, first));
    ASSERT_TRUE(queue.TakeHandled(kStart + 35ms, first));
    EXPECT_EQ(first.bytes, kDataBlock);
    const std::vector<TimePoint> rest = HandledTimes(queue);
    ASSERT_EQ(rest.size(), 64u);
    for (std::size_t k = 0; k < rest.size(); ++k) EXPECT_EQ(rest[k], kStart + 35ms * static_cast<int>(k + 2));
    // The poll waited behind 64 x 35 ms of data, then took its own 35 ms.
    EXPECT_EQ(rest.back(), kStart + 64 * 35ms + 35ms);

    // A report that comes while the controller is busy waits for the one
    // before; one that comes after it went idle is handled from its arrival.
    queue.Arrived(kStart + 10s, kStatusPoll);
    queue.Arrived(kStart + 10s + 5ms, kStatusPoll);
    queue.Arrived(kStart + 20s, kStatusPoll);
    EXPECT_EQ(HandledTimes(queue),
              (std::vector<TimePoint>{kStart + 10s + 35ms, kStart + 10s + 70ms, kStart + 20s + 35ms}));
}

TEST(ReportQueue, AReportArrivesWithItsLastByteAndStrayBytesTravelWithTheNext) {
    QelSim::ReportQueue queue(10ms);
    const Bytes block = kDataBlock;
    queue.Arrived(kStart, Bytes{0x00, 0x7E});  // cannot start a report
    queue.Arrived(kStart, Bytes(block.begin(), block.begin() + 5));
    queue.Arrived(kStart + 40ms, Bytes(block.begin() + 5, block.end() - 1));
    EXPECT_FALSE(queue.NextHandled());
    Bytes last_byte_and_poll{block.back()};
    last_byte_and_poll.insert(last_byte_and_poll.end(), kStatusPoll.begin(), kStatusPoll.end());
    queue.Arrived(kStart + 100ms, last_byte_and_poll);
    QelSim::ReportQueue::Report report;
    ASSERT_TRUE(queue.TakeHandled(kStart + 110ms, report));
    Bytes with_stray{0x00, 0x7E};
    with_stray.insert(with_stray.end(), block.begin(), block.end());
    EXPECT_EQ(report.bytes, with_stray);
    ASSERT_TRUE(queue.TakeHandled(kStart + 120ms, report));
    EXPECT_EQ(report.bytes, kStatusPoll);
    EXPECT_FALSE(queue.PartlyArrived());
}

TEST(LinkDelay, EveryChunkArrivesTheDelayAfterItWasSentHoweverManyAreOnTheWay) {
    QelSim::LinkDelay link(50ms);
    for (int k = 0; k < 100; ++k) link.Send(kStart + 1ms * k, Bytes{static_cast<std::uint8_t>(k)});
    EXPECT_EQ(link.NextArrival(), kStart + 50ms);
    QelSim::LinkDelay::Chunk chunk;
    for (int k = 0; k < 100; ++k) {
        EXPECT_FALSE(link.Receive(kStart + 50ms + 1ms * k - 1us, chunk)) << k;
        ASSERT_TRUE(link.Receive(kStart + 50ms + 1ms * k, chunk)) << k;
        EXPECT_EQ(chunk.at, kStart + 50ms + 1ms * k);
        EXPECT_EQ(chunk.bytes, Bytes{static_cast<std::uint8_t>(k)});
    }
    EXPECT_TRUE(link.Empty());
    // Sent to arrive late on purpose: what follows does not overtake it.
    link.Send(kStart + 1s + 30ms, Bytes{1});
    link.Send(kStart + 1s, Bytes{2});
    ASSERT_TRUE(link.Receive(kStart + 2s, chunk));
    EXPECT_EQ(chunk.bytes, Bytes{1});
    ASSERT_TRUE(link.Receive(kStart + 2s, chunk));
    EXPECT_EQ(chunk.at, kStart + 1s + 80ms);
}

// A handler that answers every report with its own first byte and notes
// when it handled what.
struct Recorder {
    std::vector<TimePoint> handled;
    QelSim::PacedLink::Handler Handler() {
        return [this](TimePoint at, std::span<const std::uint8_t> bytes, std::vector<QelSim::PacedLink::Answer>& out) {
            handled.push_back(at);
            out.push_back({at, Bytes{bytes.front()}});
        };
    }
};

std::vector<QelSim::PacedLink::Answer> ToHost(QelSim::PacedLink& link, TimePoint now) {
    std::vector<QelSim::PacedLink::Answer> answers;
    link.ToHost(now, answers);
    return answers;
}

TEST(PacedLink, ARoundTripTakesTwiceTheLinkDelayPlusTheReportTime) {
    Recorder recorder;
    QelSim::PacedLink link({20ms, 100ms}, recorder.Handler());
    link.FromHost(kStart, kStatusPoll);
    link.FromHost(kStart + 1ms, kStatusPoll);
    // Nothing moves before it is due, however often the front end looks.
    EXPECT_EQ(link.NextDue(), kStart + 100ms);
    EXPECT_TRUE(ToHost(link, kStart + 99ms).empty());
    EXPECT_TRUE(recorder.handled.empty());
    // The front end looks late, once: the schedule is the same.
    const auto answers = ToHost(link, kStart + 500ms);
    EXPECT_EQ(recorder.handled, (std::vector<TimePoint>{kStart + 120ms, kStart + 140ms}));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].at, kStart + 220ms);
    EXPECT_EQ(answers[1].at, kStart + 240ms);
    EXPECT_FALSE(link.NextDue());
}

TEST(PacedLink, UnpacedBytesAreHandledAsTheyComeAndAnsweredAtOnce) {
    Recorder recorder;
    QelSim::PacedLink link({}, recorder.Handler());
    link.FromHost(kStart, Bytes{7, 8});
    EXPECT_EQ(recorder.handled, std::vector<TimePoint>{kStart});
    const auto answers = ToHost(link, kStart);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].bytes, Bytes{7});
    EXPECT_FALSE(link.NextDue());
}

TEST(PacedLink, ReportsStillWaitingKeepTheirTurnWhenThePaceIsSwitchedOff) {
    Recorder recorder;
    QelSim::PacedLink link({50ms, {}}, recorder.Handler());
    link.FromHost(kStart, Joined({kStatusPoll, kDataBlock}));
    link.SetPacing({});
    link.FromHost(kStart + 1ms, Bytes{0x04});  // the start of a report that comes after them
    const auto answers = ToHost(link, kStart + 100ms);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].at, kStart + 50ms);
    EXPECT_EQ(answers[1].at, kStart + 100ms);
    EXPECT_EQ(recorder.handled.size(), 2u);
}

// Pacing moves answers in time, never changes them: a window through a
// paced link gets exactly the answers, byte for byte, that the device gives
// the same window at once, one per report.
TEST(PacedLink, ThePacedSystemAnswersEveryReportExactlyAsTheDeviceDoes) {
    QelSimTest::FakeClock clock;
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.timing.SetAllPhases(0);
    const Bytes start = QelSimTest::Write(0x20, 0, {QelSim::UpgradeCommand::Upgrade});
    std::vector<Bytes> window(64, kDataBlock);
    window.push_back(kStatusPoll);
    window.push_back(QelSimTest::Read(0x20, 1, 2));
    const Bytes stream = Joined({start, kStatusPoll, Joined(window)});

    QelSim::Device reference(profile, {}, clock.Function());
    std::vector<Bytes> expected;
    for (QelSim::Output& output : reference.Consume(start)) expected.push_back(output.bytes);
    clock.Advance(1ms);
    for (QelSim::Output& output : reference.Consume(Bytes(stream.begin() + start.size(), stream.end())))
        expected.push_back(output.bytes);
    ASSERT_EQ(expected.size(), 68u);

    QelSimTest::FakeClock paced_clock;
    QelSim::Device device(profile, {}, paced_clock.Function());
    QelSim::PacedLink link({1ms, 3ms}, [&](TimePoint at, std::span<const std::uint8_t> bytes,
                                           std::vector<QelSim::PacedLink::Answer>& answers) {
        paced_clock.now = at;
        for (QelSim::Output& output : device.Consume(bytes)) answers.push_back({at, std::move(output.bytes)});
    });
    // Split where it falls, as a socket hands it on.
    for (std::size_t at = 0; at < stream.size(); at += 1000)
        link.FromHost(kStart, std::span(stream).subspan(at, std::min<std::size_t>(1000, stream.size() - at)));
    std::vector<Bytes> got;
    for (auto& answer : ToHost(link, kStart + 1s)) got.push_back(std::move(answer.bytes));
    EXPECT_EQ(got, expected);
}

}  // namespace
