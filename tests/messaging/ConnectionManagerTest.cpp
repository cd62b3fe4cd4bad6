// The connection-manager engine driven through the loopback transport: the
// device side is a scripted peer, and every wait is for a condition with a
// generous bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "messaging/CM_Common.h"
#include "tests/messaging/LogCapture.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/LoopbackTransport.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Qel::HostReport;
using Qel::MessageEvent;
using Qel::MessageStatus;
using QelTest::DeviceFrame;
using QelTest::EventRecorder;
using QelTest::LoopbackTransport;
using QelTest::PeerReply;
using QelTest::RecordedEvent;
using QelTest::ScriptedPeer;
using Severity = boost::log::trivial::severity_level;

// Builds the read report that every exchange here sends: id 0x11, read, address 0.
HostReport Request() {
    return HostReport(0x11, HostReport::Read, 0);
}

// Builds the device frame that answers one request: ID 0x05, the given HDR, context 0, and the
// word as two little-endian data bytes. For example, 50447 is 0xC50F and goes out as "0f c5". The
// default HDR 0x41 is the one the matching tests expect to end as RX_OK.
Bytes Answer(std::uint16_t word, std::uint8_t hdr = 0x41) {
    return DeviceFrame(0x05, hdr, 0, {static_cast<std::uint8_t>(word & 0xFF), static_cast<std::uint8_t>(word >> 8)});
}

// Takes the first buffer by value so it can append to that copy and return it, which lets callers
// prefix noise to an answer in a single expression.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ManagerTest : public ::testing::Test {
protected:
    // Each test opens a fresh manager over the shared scripted peer. The timeout and retention
    // tests read the second time as the response timeout and the third as the retention. The
    // recorder is subscribed to every event id from 0 to kCount - 1 before Connect, so nothing
    // raised while connecting is missed.
    void Open(QelTest::LoopbackTimes times = {100, 200, 30000}) {
        cm = std::make_unique<LoopbackTransport>(peer, times);
        for (int e = 0; e < MessageEvent::kCount; ++e) {
            ASSERT_TRUE(cm->Subscribe(e, &recorder));
        }
        cm->Connect("LOOP-1");
        ASSERT_TRUE(cm->IsOpen());
    }

    // Disconnect runs before the reset so the manager's threads stop, and any closing report is
    // written, while the peer and recorder still exist.
    void TearDown() override {
        if (cm) {
            cm->Disconnect();
            cm.reset();
        }
    }

    // Events other than the closing report's, in order, as (event, param) pairs.
    std::vector<std::pair<int, int>> EventsFor(int id) const {
        // The second element of each pair is always `id`, because only events whose first
        // parameter equals `id` are kept. That lets a case compare against an expected list built
        // from the message id.
        std::vector<std::pair<int, int>> out;
        for (const RecordedEvent& e : recorder.Events()) {
            if (e.param1 == id) {
                out.emplace_back(e.event, e.param1);
            }
        }
        return out;
    }

    QelTest::LogCapture log;
    // Members are destroyed in reverse order, so `cm` goes first and the recorder, the peer and
    // the log capture are still alive while it shuts down.
    EventRecorder recorder;  // outlives the manager
    // Shared with the transport, which keeps a reference to it as the device side of the loopback.
    std::shared_ptr<ScriptedPeer> peer = std::make_shared<ScriptedPeer>();
    std::unique_ptr<LoopbackTransport> cm;
};

// --- Closed manager ----------------------------------------------------------

TEST_F(ManagerTest, ClosedManagerAnswersAtOnce) {
    // Built without Connect, so the manager stays closed for the whole test.
    cm = std::make_unique<LoopbackTransport>(peer);
    EXPECT_FALSE(cm->IsOpen());
    // On a closed manager, Send refuses with -1. A lookup for that id then gives an empty report
    // with ID 0xFF that has decoded nothing.
    EXPECT_EQ(cm->Send(Request()), -1);
    EXPECT_EQ(cm->Response(-1).ID, 0xFF);
    EXPECT_EQ(cm->Response(-1).Result(), Qel::DECODE_IDLE);

    // Runs on another thread so that a SendAndWait that blocked would show up as a timed-out
    // future, not a hung test.
    auto waited = std::async(std::launch::async, [&] { return cm->SendAndWait(Request()); });
    ASSERT_EQ(waited.wait_for(5s), std::future_status::ready) << "SendAndWait on a closed manager must not wait";
    EXPECT_FALSE(waited.get().IsComplete());

    const HostReport batch[] = {Request(), Request()};
    EXPECT_FALSE(cm->SendBatch(batch));
    // Await on an id that was never listed returns a report at once, not "pending", so value_or
    // falls back only if it returns none.
    EXPECT_EQ(cm->Await(-1, 0ms).value_or(Qel::DeviceReport{}).ID, 0xFF) << "an unknown id has ended";

    cm->Disconnect();  // nothing to do
    // None of the calls above reached the transport's write path.
    EXPECT_EQ(cm->WriteAttempts(), 0u);
    EXPECT_EQ(cm->Ident(), "CM_TEST");
}

TEST_F(ManagerTest, RefusedConnectStaysClosed) {
    cm = std::make_unique<LoopbackTransport>(peer);
    // With Connect refused, the port name is still recorded but the manager never opens, so Send
    // keeps returning -1.
    cm->SetRefuseConnect(true);
    cm->Connect("LOOP-2");
    EXPECT_FALSE(cm->IsOpen());
    EXPECT_EQ(cm->Send(Request()), -1);
    EXPECT_EQ(cm->LastPort(), "LOOP-2");
}

TEST_F(ManagerTest, NotSupportedTransfers) {
    Open();
    Qel::TransferData data{1, 2, 3};
    const std::uint8_t identifier[16] = {};
    // Three calls are made: both transfer directions and the support query. Each raises
    // NotSupported with parameter -1, which is why the count below is 3.
    EXPECT_FALSE(cm->TransferToDevice(data, 0, 0, identifier));
    EXPECT_FALSE(cm->TransferFromDevice(data, 0, 0, 0, identifier));
    EXPECT_EQ(cm->TransferSupport(), -1);
    EXPECT_EQ(recorder.Count(MessageEvent::NotSupported, -1), 3u);
}

// --- Matching ----------------------------------------------------------------

enum class Delivery { Whole, Chunked, Joined };

// Short parameter texts keep the registered test names readable.
[[maybe_unused]] void PrintTo(Delivery d, std::ostream* os) {
    *os << static_cast<int>(d);
}

// Runs the matching test once per Delivery value, so the same request/answer pairing is checked
// whatever way the bytes reach the parser.
class MatchingTest : public ManagerTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(MatchingTest, AnswersGoToRequestsInListOrder) {
    Open();
    switch (GetParam()) {
        case Delivery::Whole:
            break;
        case Delivery::Chunked:  // split reads, spread over several parser passes
            cm->SetChunking(3, 15ms);
            break;
        case Delivery::Joined:  // both answers arrive in one read
            cm->JoinNextReplies(2);
            break;
    }
    // The first answer is scripted with a 5 ms delay, and the second with none.
    peer->Push(Answer(0x1111), 5ms);
    peer->Push(Answer(0x2222));
    // The two Sends happen back to back, so both requests are listed before any answer is parsed.
    // Their ids are consecutive.
    const int first = cm->Send(Request());
    const int second = cm->Send(Request());
    ASSERT_GT(first, 0);
    ASSERT_EQ(second, first + 1);

    // Waits for both answers to be judged. The ResponseOk events must carry the ids in send order,
    // which proves each answer went to its own request.
    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::ResponseOk, 2));
    const auto oks = recorder.Of(MessageEvent::ResponseOk);
    EXPECT_EQ(oks[0].param1, first);
    EXPECT_EQ(oks[1].param1, second);
    EXPECT_EQ(cm->Response(first).PayloadWord(), 0x1111);
    EXPECT_EQ(cm->Response(second).PayloadWord(), 0x2222);
    EXPECT_EQ(cm->StatusOf(first), MessageStatus::RX_OK);
    EXPECT_EQ(cm->StatusOf(second), MessageStatus::RX_OK);
    // No bytes were left over or misread when the answers were split or joined.
    EXPECT_TRUE(recorder.Of(MessageEvent::UnexpectedChar).empty());
}

// Gives each instance a readable name. The default branch covers Joined.
INSTANTIATE_TEST_SUITE_P(Deliveries, MatchingTest,
                         ::testing::Values(Delivery::Whole, Delivery::Chunked, Delivery::Joined), [](const auto& info) {
                             switch (info.param) {
                                 case Delivery::Whole:
                                     return std::string("Whole");
                                 case Delivery::Chunked:
                                     return std::string("Chunked");
                                 default:
                                     return std::string("Joined");
                             }
                         });

TEST_F(ManagerTest, SendAndWaitReturnsTheAnswerAndLogsTraffic) {
    Open();
    // Sends 50447 (0xC50F), so the D->H trace line checked below must show DATA "0f c5".
    peer->Push(Answer(50447));
    const Qel::DeviceReport r = cm->SendAndWait(Request());
    ASSERT_TRUE(r.IsComplete());
    EXPECT_EQ(r.PayloadWord(), 50447);
    // Exactly one host frame was written, and it is byte-for-byte the serialized request.
    ASSERT_EQ(cm->HostFrameCount(), 1u);
    EXPECT_EQ(cm->HostFrames()[0], Request().Serialize());

    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::ResponseOk, 1));
    const int id = recorder.Of(MessageEvent::ResponseOk)[0].param1;
    // The info status line is keyed by the id taken from the ResponseOk event, since SendAndWait
    // does not return the id.
    const std::string prefix = "Msg (" + std::to_string(id) + "): [RX_OK] ";
    EXPECT_TRUE(log.ContainsPrefix(Severity::info, prefix));
    EXPECT_TRUE(log.ContainsPrefix(Severity::trace, "H->D: 04 81 00 02 00 00 00 "));
    EXPECT_TRUE(
        log.Contains(Severity::trace, "D->H: ID: 05   HDR: 41   CONTEXT: 00   ADDR: 00   LEN: 02\nDATA: 0f c5 "));
}

TEST_F(ManagerTest, AnswerArrivingBeforeTheRequestIsListedStillMatches) {
    Open();
    // The peer's answer is delivered before the write call returns, so it can reach the parser
    // before the request has been added to the list.
    cm->SetAnswerBeforeWriteCompletes(true);
    // Three rounds with distinct words. An answer held over and matched to the next request would
    // make a later round return the previous word.
    for (std::uint16_t word : {0x0101, 0x0202, 0x0303}) {
        peer->Push(Answer(word));
        const Qel::DeviceReport r = cm->SendAndWait(Request());
        ASSERT_TRUE(r.IsComplete()) << word;
        EXPECT_EQ(r.PayloadWord(), word);
    }
}

// Line noise in front of an answer is reported byte by byte, and the answer
// behind it still reaches the request it belongs to.
struct GarbageCase {
    const char* name;
    Bytes garbage;
    // Each byte is read as a signed char, so 0xC3 is reported as 195 - 256 = -61.
    std::vector<int> params;  // UnexpectedChar parameters, signed bytes
    // Only the tail of the last warning is compared, so for two bytes only the second ("0x41") is
    // checked in the log.
    const char* logged;       // the last "Unexpected Char" text's tail
};

[[maybe_unused]] void PrintTo(const GarbageCase& c, std::ostream* os) {
    *os << c.name;
}

class GarbageTest : public ManagerTest, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbageTest, ReportedAndAnswerStillMatched) {
    const GarbageCase& c = GetParam();
    Open();
    // The noise and the answer go out in one push, so the parser must skip the noise inside the
    // same buffer and still find the frame behind it.
    peer->Push(Concat(c.garbage, Answer(0x0A0B)));
    const int id = cm->Send(Request());
    // The UnexpectedChar events are gathered only after the answer has matched. All of the noise
    // comes before the answer, so it has been reported by then.
    ASSERT_TRUE(recorder.WaitFor(MessageEvent::ResponseOk, id));
    std::vector<int> params;
    for (const RecordedEvent& e : recorder.Of(MessageEvent::UnexpectedChar)) {
        params.push_back(e.param1);
    }
    EXPECT_EQ(params, c.params);
    EXPECT_EQ(cm->Response(id).PayloadWord(), 0x0A0B);
    EXPECT_TRUE(
        log.Contains(Severity::warning, "Unexpected Char (" + std::to_string(id) + "): [RX_PARTIAL] " + c.logged));
}

INSTANTIATE_TEST_SUITE_P(Noise, GarbageTest,
                         ::testing::Values(GarbageCase{"Zero", {0x00}, {0}, "0x0"},
                                           GarbageCase{"HighByte", {0xC3}, {-61}, "0xc3"},
                                           GarbageCase{"TwoBytes", {0x00, 0x41}, {0, 0x41}, "0x41"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, GarbageDoesNotShiftAnswersToTheNextRequest) {
    Open();
    // A 0xFF byte comes before the first answer, and both answers come in one read. If the skipped
    // byte were counted as a frame, the first answer could shift onto the second request.
    cm->JoinNextReplies(2);
    peer->Push(Concat({0xFF}, Answer(0x1111)));
    peer->Push(Answer(0x2222));
    const int first = cm->Send(Request());
    const int second = cm->Send(Request());
    ASSERT_TRUE(recorder.WaitFor(MessageEvent::ResponseOk, second));
    EXPECT_EQ(cm->Response(first).PayloadWord(), 0x1111);
    EXPECT_EQ(cm->Response(second).PayloadWord(), 0x2222);
    // Exactly one UnexpectedChar is raised, with parameter -1, which is the signed value of 0xFF.
    EXPECT_EQ(recorder.Count(MessageEvent::UnexpectedChar, -1), 1u);
}

// --- Judging the answer's HDR and CRC -------------------------------------------

struct JudgeCase {
    const char* name;
    std::uint8_t hdr;
    bool corrupt_crc;
    MessageStatus status;
    // The last entry is also what the test waits for, since it is the final event raised for the
    // message.
    std::vector<int> events;  // in order, all carrying the message id
    Severity severity;        // of the status line
};

[[maybe_unused]] void PrintTo(const JudgeCase& c, std::ostream* os) {
    *os << c.name;
}

class JudgeTest : public ManagerTest, public ::testing::WithParamInterface<JudgeCase> {};

TEST_P(JudgeTest, StatusEventsAndLog) {
    const JudgeCase& c = GetParam();
    Open();
    Bytes answer = Answer(0x1234, c.hdr);
    if (c.corrupt_crc) {
        // Flips bits in the frame's last byte, which the case treats as the CRC. Everything before
        // it is left intact.
        answer.back() ^= 0x5A;
    }
    peer->Push(answer);
    const int id = cm->Send(Request());
    // Waits for the case's final event. EventsFor then checks that nothing else, and nothing out
    // of order, was raised for this id.
    ASSERT_TRUE(recorder.WaitFor(c.events.back(), id));

    EXPECT_EQ(cm->StatusOf(id), c.status);
    const Qel::DeviceReport r = cm->Response(id);
    // The report counts as complete even when the CRC fails or the HDR rejects it, so completeness
    // only means a whole frame arrived.
    EXPECT_TRUE(r.IsComplete());
    EXPECT_EQ(r.HasCrcError(), c.corrupt_crc);

    std::vector<std::pair<int, int>> expected;
    for (int e : c.events) {
        expected.emplace_back(e, id);
    }
    EXPECT_EQ(EventsFor(id), expected);

    const std::string msg = "Msg (" + std::to_string(id) + "): ";
    EXPECT_TRUE(log.ContainsPrefix(c.severity, msg + "[" + std::string(Qel::StatusName(c.status)) + "] "));
    // The interlock alarm line is expected exactly when bit 0x80 of the HDR is set, which of the
    // table's cases holds only for 0xC9 and 0xD9. In those cases Interlock is raised before the
    // status event.
    const bool interlock = (c.hdr & 0x80) != 0;
    EXPECT_EQ(log.ContainsPrefix(Severity::error, msg + ">>> INTERLOCK ALARM <<< "), interlock);
}

// In the last case the CRC is bad and the HDR is rejected. The table expects the rejection to
// decide the outcome (ResponseError, RX_ERROR_VALID), not a CRC error.
INSTANTIATE_TEST_SUITE_P(
    Hdr, JudgeTest,
    ::testing::Values(
        JudgeCase{"Accepted49", 0x49, false, MessageStatus::RX_OK, {MessageEvent::ResponseOk}, Severity::info},
        JudgeCase{
            "Rejected29", 0x29, false, MessageStatus::RX_ERROR_VALID, {MessageEvent::ResponseError}, Severity::warning},
        JudgeCase{"NotAcknowledged09",
                  0x09,
                  false,
                  MessageStatus::RX_ERROR_VALID,
                  {MessageEvent::ResponseError},
                  Severity::warning},
        JudgeCase{
            "Fault59", 0x59, false, MessageStatus::RX_ERROR_VALID, {MessageEvent::ResponseError}, Severity::warning},
        JudgeCase{"InterlockC9",
                  0xC9,
                  false,
                  MessageStatus::RX_OK,
                  {MessageEvent::Interlock, MessageEvent::ResponseOk},
                  Severity::info},
        JudgeCase{"InterlockAndFaultD9",
                  0xD9,
                  false,
                  MessageStatus::RX_ERROR_VALID,
                  {MessageEvent::Interlock, MessageEvent::ResponseError},
                  Severity::warning},
        JudgeCase{
            "BadCrc40", 0x40, true, MessageStatus::RX_ERROR_INVALID, {MessageEvent::ResponseCrcError}, Severity::error},
        JudgeCase{"BadCrcAndRejected20",
                  0x20,
                  true,
                  MessageStatus::RX_ERROR_VALID,
                  {MessageEvent::ResponseError},
                  Severity::warning}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Timeouts and retention --------------------------------------------------------

TEST_F(ManagerTest, ResponseTimeoutRaisedOnceWithinAParserPass) {
    // Response timeout is 200 ms. No answer is scripted, so the only possible outcome is a
    // timeout.
    Open({100, 200, 30000});
    const auto before = Clock::now();
    const int id = cm->Send(Request());  // no answer scripted
    ASSERT_TRUE(recorder.WaitFor(MessageEvent::ResponseTimedOut, id));
    const auto raised = recorder.Of(MessageEvent::ResponseTimedOut)[0].when;
    // Strictly after the response timeout; late by at most one parser pass
    // (100 ms), plus room for a slow (sanitizer) build.
    EXPECT_GT(raised - before, 200ms);
    // The upper bound is 200 ms + 100 ms + 250 ms = 550 ms after the send.
    EXPECT_LT(raised - before, 200ms + 100ms + 250ms);
    EXPECT_EQ(cm->StatusOf(id), MessageStatus::TIMEOUT_ON_RXCV);
    EXPECT_FALSE(cm->Response(id).IsComplete());
    EXPECT_TRUE(log.Contains(Severity::warning, "Msg RX Timeout (" + std::to_string(id) + "): [TIMEOUT_ON_RXCV] "));
    // The timed-out message's empty response (ID 0xFF) is still traced on the D->H side.
    EXPECT_TRUE(log.ContainsPrefix(Severity::trace, "D->H: ID: ff"));

    // Further passes leave the final status alone.
    peer->Push(Answer(1));
    const int next = cm->Send(Request());
    ASSERT_TRUE(recorder.WaitFor(MessageEvent::ResponseOk, next));
    EXPECT_EQ(recorder.Count(MessageEvent::ResponseTimedOut, id), 1u);
}

TEST_F(ManagerTest, SendAndWaitEndsAtTheResponseTimeout) {
    Open({100, 200, 30000});
    const auto before = Clock::now();
    const Qel::DeviceReport r = cm->SendAndWait(Request());
    EXPECT_FALSE(r.IsComplete());
    EXPECT_GT(Clock::now() - before, 200ms);
}

TEST_F(ManagerTest, FinishedMessagesAnswerForTheWholeRetentionTimeThenLeave) {
    // Short retentions (down to where a retention tick is one millisecond)
    // and a longer one.
    for (const int retention_ms : {40, 300, 900}) {
        SCOPED_TRACE(retention_ms);
        Open({100, 200, retention_ms});
        peer->Push(Answer(7));
        const auto before_send = Clock::now();
        const int id = cm->Send(Request());
        ASSERT_TRUE(recorder.WaitFor(MessageEvent::ResponseOk, id));
        const auto deadline = Clock::now() + 5s;
        for (;;) {
            // Status and payload are read before `since_send` is measured. A message seen listed
            // at that read was therefore sent less than `since_send` ago.
            const bool listed = cm->StatusOf(id).has_value();
            const std::uint16_t word = cm->Response(id).PayloadWord();
            // Looked at before this instant, so the message was sent less
            // than this long before the look.
            const auto since_send = Clock::now() - before_send;
            // Only looks made inside the retention window must find the message. After the window,
            // it may be found or gone.
            if (since_send < std::chrono::milliseconds(retention_ms)) {
                ASSERT_TRUE(listed) << "left early, "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(since_send).count()
                                    << " ms after its send";
                EXPECT_EQ(word, 7);
            }
            // The loop ends once the message has left the list, or at the 5 s bound. The checks
            // below fail if it is still listed then.
            if (!listed || Clock::now() > deadline) break;
            // Used as a 5 ms sleep: the predicate never holds, so the wait always runs out.
            recorder.WaitUntil([](const auto&) { return false; }, 5ms);
        }
        EXPECT_FALSE(cm->StatusOf(id).has_value());
        // Once the message has gone, its lookup falls back to the empty report with ID 0xFF.
        EXPECT_EQ(cm->Response(id).ID, 0xFF);
        // Closes before the next iteration's Open replaces `cm`.
        cm->Disconnect();
    }
}

TEST_F(ManagerTest, AwaitedMessageOutlivesRetentionUntilItTimesOut) {
    // Retention is 50 ms and the response timeout is 300 ms. The timeout event must still arrive,
    // so a message still awaiting its answer is not dropped when its retention runs out.
    Open({100, 300, 50});  // retention shorter than the response timeout
    const int id = cm->Send(Request());
    ASSERT_TRUE(recorder.WaitFor(MessageEvent::ResponseTimedOut, id));
}

// --- Send failures -------------------------------------------------------------------

struct SendFailureCase {
    const char* name;
    bool timeout;
    MessageStatus status;
    int event;
};

[[maybe_unused]] void PrintTo(const SendFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class SendFailureTest : public ManagerTest, public ::testing::WithParamInterface<SendFailureCase> {};

TEST_P(SendFailureTest, StatusEventAndSendAndWait) {
    const SendFailureCase& c = GetParam();
    Open({100, 2000, 30000});
    // Arms exactly one write to fail at once or to hang until it times out, depending on the case.
    // It is called again before the second exchange.
    auto arm = [&] { c.timeout ? cm->TimeOutNextWrites(1) : cm->FailNextWrites(1); };

    arm();
    const int id = cm->Send(Request());
    ASSERT_TRUE(recorder.WaitFor(c.event, id));
    EXPECT_EQ(cm->StatusOf(id), c.status);  // listed, so lookups find the failure
    EXPECT_FALSE(cm->Response(id).IsComplete());
    // A failed write records no host frame.
    EXPECT_EQ(cm->HostFrameCount(), 0u);

    // SendAndWait ends soon after the failed write, not at the response timeout.
    arm();
    const auto before = Clock::now();
    const Qel::DeviceReport r = cm->SendAndWait(Request());
    const auto took = Clock::now() - before;
    EXPECT_FALSE(r.IsComplete());
    // The response timeout is 2000 ms here. Staying under 1500 ms shows that SendAndWait ended on
    // the write failure itself.
    EXPECT_LT(took, 1500ms);
    if (c.timeout) {
        // A hung write lasts at least 100 ms before it times out, so a shorter wait would mean its
        // timeout was not awaited.
        EXPECT_GE(took, 100ms);
    }
    // The second failure raised the same event again, which makes two in all.
    EXPECT_TRUE(recorder.WaitForCount(c.event, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Writes, SendFailureTest,
    ::testing::Values(SendFailureCase{"Failed", false, MessageStatus::SEND_ERROR, MessageEvent::SendFailed},
                      SendFailureCase{"TimedOut", true, MessageStatus::TIMEOUT_ON_SEND, MessageEvent::SendTimedOut}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, SendQueuesBehindAWriteInProgressWithoutWaitingForIt) {
    // The first write hangs until its send timeout; a Send made meanwhile
    // must return at once, not when that write has ended.
    Open({3000, 2000, 30000});
    cm->TimeOutNextWrites(1);
    const int stuck = cm->Send(Request());
    // Waits until the hanging write has actually started. Otherwise the second Send could go ahead
    // of it.
    QelTest::WaitFor([&] { return cm->WriteAttempts() != 0; }, 2s);
    ASSERT_EQ(cm->WriteAttempts(), 1u);
    peer->Push({PeerReply{Answer(0x1234), 0ms}});
    const int next = cm->Send(Request());
    EXPECT_GT(next, stuck);
    // While the first write still hangs, the message has no status yet. A status here would mean
    // the second Send returned only after that write had ended.
    EXPECT_FALSE(cm->StatusOf(stuck).has_value()) << "Send waited for the write in progress to end";
    // Then both settle in order: the hung one as a timeout, the next answered.
    ASSERT_TRUE(recorder.WaitFor(MessageEvent::SendTimedOut, stuck));
    ASSERT_TRUE(recorder.WaitFor(MessageEvent::ResponseOk, next));
    EXPECT_EQ(cm->Response(next).PayloadWord(), 0x1234);
}

// --- Interrupts ----------------------------------------------------------------------

struct InterruptCase {
    const char* name;
    Bytes payload;
    RecordedEvent::Form form;
    int p0;
    int p1;
    const char* logged;
};

[[maybe_unused]] void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptTest : public ManagerTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, DeliveredOnceInTheRightForm) {
    const InterruptCase& c = GetParam();
    Open();
    // Injects an unsolicited frame with context 3 and the case's payload. Its first event
    // parameter packs the context into the upper 16 bits.
    cm->InjectInterrupt(DeviceFrame(0x49, 0x40, 3, c.payload));
    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::InterruptReceived, 1));

    const RecordedEvent e = recorder.Of(MessageEvent::InterruptReceived)[0];
    EXPECT_EQ(e.form, c.form);
    EXPECT_EQ(e.param1, c.p0);
    if (c.form == RecordedEvent::Form::Two) {
        EXPECT_EQ(e.param2, c.p1);
    }
    if (c.form == RecordedEvent::Form::Data) {
        EXPECT_EQ(e.data, c.payload);
    }
    EXPECT_TRUE(log.ContainsText(Severity::info, std::string("[PROCESSED_INTERRUPT] ") + c.logged));

    // A later exchange runs more parser passes: still one delivery.
    peer->Push(Answer(1));
    ASSERT_TRUE(cm->SendAndWait(Request()).IsComplete());
    EXPECT_EQ(recorder.Of(MessageEvent::InterruptReceived).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, InterruptTest,
    ::testing::Values(
        InterruptCase{"Len0", {}, RecordedEvent::Form::One, 3 * 65536, 0, "p0:196608 p1:0"},
        InterruptCase{"Len2", {0x05, 0x00}, RecordedEvent::Form::One, 3 * 65536 + 5, 0, "p0:196613 p1:0"},
        InterruptCase{"Len4", {0x01, 0x00, 0x02, 0x00}, RecordedEvent::Form::Two, 3 * 65536 + 1, 2, "p0:196609 p1:2"},
        InterruptCase{"Len8", {1, 2, 3, 4, 5, 6, 7, 8}, RecordedEvent::Form::Data, 3 * 65536, 0, "p0:196608 p1:0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, PendingInterruptDoesNotTakeStreamBytes) {
    Open();
    // An interrupt report cut short stays INTERRUPT, listed before the request.
    const Bytes frame = DeviceFrame(0x49, 0x40, 3, {1, 0, 2, 0});
    // Only the first five bytes are injected, so the interrupt never completes. Its partial entry
    // must not take the answer's bytes meant for the request behind it.
    cm->InjectInterrupt(Bytes(frame.begin(), frame.begin() + 5));
    peer->Push(Answer(0x4242));
    const Qel::DeviceReport r = cm->SendAndWait(Request());
    ASSERT_TRUE(r.IsComplete());
    EXPECT_EQ(r.PayloadWord(), 0x4242);
    // The truncated interrupt is never delivered.
    EXPECT_TRUE(recorder.Of(MessageEvent::InterruptReceived).empty());
}

// --- Handlers ------------------------------------------------------------------------

TEST_F(ManagerTest, HandlersInSubscriptionOrderAndUnsubscribe) {
    Open();
    std::vector<int> order;
    std::mutex order_mutex;
    // Each handler appends its own id under a shared mutex, because events run on the manager's
    // thread while the test thread reads the list.
    struct Tagged : Qel::IEventHandler {
        Tagged(std::vector<int>& o, std::mutex& m) : order(o), mutex(m) {}
        void OnEvent(void*, int, int) override {
            std::lock_guard lock(mutex);
            order.push_back(GetId());
        }
        std::vector<int>& order;
        std::mutex& mutex;
    };
    Tagged a(order, order_mutex);
    Tagged b(order, order_mutex);
    // Handler ids come from a counter, so two handlers built one after the other get consecutive
    // ids.
    EXPECT_EQ(b.GetId(), a.GetId() + 1);
    // Event ids outside 0 to kCount - 1 are refused.
    EXPECT_FALSE(cm->Subscribe(MessageEvent::kCount, &a));
    EXPECT_FALSE(cm->Subscribe(-1, &a));
    // `tail` is called last: once it has the event, a and b have run.
    EventRecorder tail;
    // Subscribed b first, then a, then tail. The recorded order must follow this, not the order
    // the handlers were built in.
    ASSERT_TRUE(cm->Subscribe(MessageEvent::ResponseOk, &b));
    ASSERT_TRUE(cm->Subscribe(MessageEvent::ResponseOk, &a));
    ASSERT_TRUE(cm->Subscribe(MessageEvent::ResponseOk, &tail));
    struct Unsubscriber {
        ~Unsubscriber() {
            for (Qel::IEventHandler* h : handlers) {
                manager->Unsubscribe(MessageEvent::ResponseOk, h);
            }
        }
        Qel::IConnectionManager* manager;
        std::vector<Qel::IEventHandler*> handlers;
    } unsubscribe_at_exit{cm.get(), {&a, &b, &tail}};

    peer->Push(Answer(1));
    const int first = cm->Send(Request());
    ASSERT_TRUE(tail.WaitFor(MessageEvent::ResponseOk, first));
    {
        std::lock_guard lock(order_mutex);
        // The `tail` wait above ensures both entries are present, and the lock keeps this read
        // from racing a late append.
        EXPECT_EQ(order, (std::vector<int>{b.GetId(), a.GetId()}));
        order.clear();
    }

    // Subscription changes only between exchanges (the trigger takes no lock).
    cm->Unsubscribe(MessageEvent::ResponseOk, &b);
    peer->Push(Answer(2));
    const int second = cm->Send(Request());
    ASSERT_TRUE(tail.WaitFor(MessageEvent::ResponseOk, second));
    {
        std::lock_guard lock(order_mutex);
        EXPECT_EQ(order, (std::vector<int>{a.GetId()}));
    }
}

TEST_F(ManagerTest, HandlerMaySendFromAnEvent) {
    Open();
    struct Chainer : Qel::IEventHandler {
        void OnEvent(void*, int event, int) override {
            // The exchange flag lets only the first ResponseOk chain a send. The chained message's
            // own ResponseOk does nothing.
            if (event == MessageEvent::ResponseOk && !chained.exchange(true)) {
                // The id is stored atomically because it is written on the event thread and read
                // on the test thread.
                second = manager->Send(Request());  // no lock is held while events run
            }
        }
        Qel::IConnectionManager* manager = nullptr;
        std::atomic<bool> chained{false};
        std::atomic<int> second{0};
    } chainer;
    chainer.manager = cm.get();
    // Subscribed after the recorder (which was subscribed in Open), so the recorder sees each
    // ResponseOk before the chained Send is made.
    cm->Subscribe(MessageEvent::ResponseOk, &chainer);

    peer->Push(Answer(1));
    peer->Push(Answer(2));
    const int first = cm->Send(Request());
    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::ResponseOk, 2));
    ASSERT_GT(chainer.second.load(), first);
    EXPECT_EQ(cm->Response(chainer.second).PayloadWord(), 2);
    // Removed before `chainer`, a local, is destroyed. TearDown runs later, while the manager
    // could still reach it.
    cm->Unsubscribe(MessageEvent::ResponseOk, &chainer);
}

// --- Batches and awaited answers ------------------------------------------------------

// A batch goes out in order in one write; what it is answered with matches
// its reports in order.
TEST_F(ManagerTest, SendBatchWritesItsReportsInOrderInOneWrite) {
    Open();
    std::vector<HostReport> batch;
    // Three write reports with addresses 1, 2 and 3, each with a one-byte payload equal to its
    // address. One answer carrying the same number is scripted per report.
    for (std::uint16_t addr : {1, 2, 3}) {
        batch.emplace_back(0x11, HostReport::Write, addr);
        batch.back().SetPayload({static_cast<std::uint8_t>(addr)});
        peer->Push(Answer(addr));
    }
    ASSERT_TRUE(cm->SendBatch(batch));
    ASSERT_TRUE(recorder.WaitForCount(MessageEvent::ResponseOk, 3));
    // The whole batch went out in a single write, yet it is logged as three separate host frames.
    EXPECT_EQ(cm->WriteAttempts(), 1u);
    const auto frames = cm->HostFrames();
    ASSERT_EQ(frames.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(frames[k], batch[k].Serialize()) << k;
    const auto oks = recorder.Of(MessageEvent::ResponseOk);
    // The ResponseOk events come in batch order. The k-th one's response carries k + 1, so each
    // answer reached its own report.
    for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(cm->Response(oks[k].param1).PayloadWord(), k + 1);
}

struct AwaitCase {
    const char* name;
    std::function<void(LoopbackTransport&, ScriptedPeer&)> arrange;  // before the Send
    std::function<void(LoopbackTransport&)> meanwhile;               // while the first slice waits
    bool complete;                                                  // the exchange ends with its answer
    std::uint64_t lost;                                             // LostAnswers afterwards
};

[[maybe_unused]] void PrintTo(const AwaitCase& c, std::ostream* os) {
    *os << c.name;
}

class AwaitTest : public ManagerTest, public ::testing::WithParamInterface<AwaitCase> {};

// A slice shorter than the exchange answers "pending"; a longer one returns
// the response as soon as the exchange has ended, however it ended, and an
// ended exchange answers at once from then on.
TEST_P(AwaitTest, PendingThenTheEndedResponse) {
    const AwaitCase& c = GetParam();
    // Response timeout is 300 ms, which gives the 20 ms first slice and the answered case's 120 ms
    // delay room to fall before it.
    Open({100, 300, 30000});
    c.arrange(*cm, *peer);
    const int id = cm->Send(Request());
    ASSERT_GT(id, 0);
    // The first slice is 20 ms. Every arrangement ends later than that, so the result must be
    // "pending".
    EXPECT_FALSE(cm->Await(id, 20ms).has_value()) << "ended before its answer was due";
    if (c.meanwhile) c.meanwhile(*cm);
    const auto before = Clock::now();
    const std::optional<Qel::DeviceReport> ended = cm->Await(id, 5s);
    ASSERT_TRUE(ended.has_value());
    // The slice is 5 s, but the exchange ends well within 1 s. A return near the end of the slice
    // means the waiter was not woken when the exchange ended.
    EXPECT_LT(Clock::now() - before, 1s) << "woken late";
    EXPECT_EQ(ended->IsComplete(), c.complete);
    if (c.complete) {
        EXPECT_EQ(ended->PayloadWord(), 0x5A5A);
    }
    // A zero slice on an ended exchange still returns the stored response.
    const std::optional<Qel::DeviceReport> again = cm->Await(id, 0ms);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->IsComplete(), c.complete);
    EXPECT_EQ(cm->LostAnswers(), c.lost);
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, AwaitTest,
    ::testing::Values(
        AwaitCase{"Answered", [](LoopbackTransport&, ScriptedPeer& p) { p.Push(Answer(0x5A5A), 120ms); }, {}, true, 0},
        AwaitCase{"Unanswered", [](LoopbackTransport&, ScriptedPeer& p) { p.Push(std::vector<PeerReply>{}); }, {}, false, 1},
        AwaitCase{"LineLost", [](LoopbackTransport&, ScriptedPeer& p) { p.Push(std::vector<PeerReply>{}); },
                  [](LoopbackTransport& t) { t.LoseLine(); }, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ManagerTest, LostAnswersCountsTheConnectionsTimeoutsSinceItOpened) {
    Open({100, 150, 30000});
    // The replies are none, one answer, then none, in send order. This gives two timeouts around
    // one answered exchange.
    peer->Push(std::vector<PeerReply>{});
    peer->Push(Answer(1));
    peer->Push(std::vector<PeerReply>{});
    const int first = cm->Send(Request());
    const int answered = cm->Send(Request());
    const int last = cm->Send(Request());
    // Each Await returns once that exchange has ended, so both timeouts have been counted before
    // the check.
    for (int id : {first, answered, last}) ASSERT_TRUE(cm->Await(id, 5s).has_value());
    EXPECT_EQ(cm->LostAnswers(), 2u);
    cm->Disconnect();
    // The count survives Disconnect and is reset only by the next Connect.
    EXPECT_EQ(cm->LostAnswers(), 2u);
    cm->Connect("LOOP-1");
    EXPECT_EQ(cm->LostAnswers(), 0u);
}

// --- Disconnect ----------------------------------------------------------------------

TEST_F(ManagerTest, DisconnectAwaitsOutstandingAnswerAndSendsClosingReport) {
    Open({100, 2000, 30000});
    // The answer is delayed 150 ms. Disconnect is called while it is still outstanding and must
    // wait for it.
    peer->Push(Answer(9), 150ms);
    const int id = cm->Send(Request());
    // Ensures the request has been written before Disconnect, so the closing report comes after
    // it.
    ASSERT_TRUE(cm->WaitForHostFrames(1, 5s));
    cm->Disconnect();
    EXPECT_FALSE(cm->IsOpen());
    EXPECT_EQ(cm->StatusOf(id), MessageStatus::RX_OK);  // answered before the threads stopped
    const auto frames = cm->HostFrames();
    // The request is followed by exactly one closing report, written after the answer was judged.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames.back(), (Bytes{0x04, 0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5, 0xF5}));

    // The manager is closed here, so nothing more is written.
    cm->Disconnect();  // closed: nothing happens
    EXPECT_EQ(cm->HostFrameCount(), 2u);

    // Reopening starts with an empty list.
    cm->Connect("LOOP-1");
    ASSERT_TRUE(cm->IsOpen());
    EXPECT_EQ(cm->MessageCount(), 0u);
    cm->Connect("LOOP-1");  // open: nothing happens
    EXPECT_TRUE(cm->IsOpen());
}

TEST_F(ManagerTest, DisconnectBoundedByResponseTimeoutWhenTheDeviceIsSilent) {
    // The peer does not answer the closing report, so Disconnect can only end through the response
    // timeout (200 ms here).
    peer->SetAnswerClosing(false);
    Open({100, 200, 30000});
    const int id = cm->Send(Request());
    const auto before = Clock::now();
    cm->Disconnect();
    EXPECT_FALSE(cm->IsOpen());
    EXPECT_LT(Clock::now() - before, 5s);
    // The outstanding request, left unanswered, ends as a response timeout during Disconnect.
    EXPECT_EQ(cm->StatusOf(id), MessageStatus::TIMEOUT_ON_RXCV);
}

}  // namespace
