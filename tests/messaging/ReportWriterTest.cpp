// The engine's write side against a scripted link: how queued reports are
// gathered into writes, how each report is held to its own send timeout, and
// what is owed to the stream after a timeout. The link answers from a script
// and records every call; nothing here waits.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "messaging/IOReport.h"
#include "messaging/ITransportLink.h"
#include "messaging/Message.h"
#include "messaging/ReportWriter.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Outcome = Qel::ReportWriter::Outcome;
using Qel::LinkStatus;

class ScriptedLink : public Qel::ITransportLink {
public:
    struct Call {
        Bytes bytes;
        Clock::duration time_left;  // until the call's deadline, when it was made
    };

    Qel::LinkTraits traits;
    // One entry per Write: how much of what it is given it takes, and how it
    // ends. Past the script every write takes all and is Ok.
    std::deque<Qel::LinkWrite> script;
    std::vector<Call> writes;
    std::vector<std::string> calls;  // "Expect <id>" and "Write", in order

    const Qel::LinkTraits& Traits() const override { return traits; }
    Qel::LinkWrite Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override {
        calls.push_back("Write");
        writes.push_back({Bytes(bytes.begin(), bytes.end()), deadline - Clock::now()});
        if (script.empty()) return {bytes.size(), LinkStatus::Ok};
        Qel::LinkWrite next = script.front();
        script.pop_front();
        next.taken = std::min(next.taken, bytes.size());
        return next;
    }
    Qel::LinkRead Read(std::span<std::uint8_t>) override { return {}; }
    void Expect(int id) override { calls.push_back("Expect " + std::to_string(id)); }
    void Wake() override {}
    void Close() override {}
};

std::vector<std::shared_ptr<Qel::Message>> Reports(std::size_t count) {
    std::vector<std::shared_ptr<Qel::Message>> messages;
    for (std::size_t i = 0; i < count; ++i) {
        Qel::HostReport report(0x06, Qel::HostReport::Write, static_cast<std::uint16_t>(i));
        report.SetPayload(Bytes(4, static_cast<std::uint8_t>(0xA0 + i)));
        messages.push_back(std::make_shared<Qel::Message>(report));
    }
    return messages;
}

Bytes Wire(const std::vector<std::shared_ptr<Qel::Message>>& messages, std::size_t from, std::size_t to) {
    Bytes bytes;
    for (std::size_t i = from; i < to; ++i) {
        const Bytes& report = messages[i]->Request().Serialize();
        bytes.insert(bytes.end(), report.begin(), report.end());
    }
    return bytes;
}

Bytes Tail(const Bytes& bytes, std::size_t from) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
}

constexpr auto kSendTimeout = 500ms;

// A stream gets every queued report in one write; a report the link took
// whole is written even when the write then timed out on the next one,
// which gets a send timeout of its own before it is given up.
TEST(ReportWriter, AStreamGathersTheQueueAndHoldsEachReportToItsOwnTimeout) {
    ScriptedLink link;
    const auto messages = Reports(3);
    const std::size_t report = messages[0]->Request().Serialize().size();
    link.script = {{report + 2, LinkStatus::TimedOut}, {1, LinkStatus::TimedOut}};
    Qel::ReportWriter writer(kSendTimeout);
    writer.Start(link);
    std::vector<Outcome> outcomes;

    ASSERT_EQ(writer.Write(messages, outcomes), 2u);
    EXPECT_EQ(outcomes[0], Outcome::Written);
    EXPECT_EQ(outcomes[1], Outcome::TimedOut);
    ASSERT_EQ(link.writes.size(), 2u);
    const Bytes all = Wire(messages, 0, 3);
    EXPECT_EQ(link.writes[0].bytes, all);
    EXPECT_EQ(link.writes[1].bytes, Tail(all, report + 2));
    for (const ScriptedLink::Call& call : link.writes) {
        EXPECT_GT(call.time_left, kSendTimeout - 100ms);
        EXPECT_LE(call.time_left, kSendTimeout);
    }
    EXPECT_EQ(std::count(link.calls.begin(), link.calls.end(), "Write"), 2) << "a stream is never told what to expect";

    // The third report waited behind the others and is written next, alone;
    // what the link gave up owes the stream nothing.
    link.writes.clear();
    ASSERT_EQ(writer.Write(std::span(messages).subspan(2), outcomes), 1u);
    EXPECT_EQ(outcomes[0], Outcome::Written);
    ASSERT_EQ(link.writes.size(), 1u);
    EXPECT_EQ(link.writes[0].bytes, Wire(messages, 2, 3));
}

// What each trait owes the stream once a report timed out part way.
TEST(ReportWriter, AfterATimeoutTheStreamGetsWhatItsTraitsOwe) {
    struct Case {
        const char* name;
        Qel::AfterWriteTimeout after;
        Outcome outcome;
    };
    const Case cases[] = {
        {"nothing", Qel::AfterWriteTimeout::Nothing, Outcome::TimedOut},
        {"the rest of the report", Qel::AfterWriteTimeout::SendRest, Outcome::FailedAfterTimeout},
        {"zero padding", Qel::AfterWriteTimeout::PadWithZeros, Outcome::TimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.traits.after_write_timeout = c.after;
        const auto messages = Reports(2);
        // The first report goes out three bytes short; of the zeros, the
        // fifth is not taken.
        const Bytes first = Wire(messages, 0, 1);
        link.script = {{first.size() - 3, LinkStatus::TimedOut}};
        if (c.after == Qel::AfterWriteTimeout::PadWithZeros) {
            for (int i = 0; i < 4; ++i) link.script.push_back({1, LinkStatus::Ok});
            link.script.push_back({0, LinkStatus::TimedOut});
        }
        Qel::ReportWriter writer(kSendTimeout);
        writer.Start(link);
        std::vector<Outcome> outcomes;
        ASSERT_EQ(writer.Write(messages, outcomes), 1u);
        EXPECT_EQ(outcomes[0], c.outcome);

        ASSERT_EQ(writer.Write(std::span(messages).subspan(1), outcomes), 1u);
        EXPECT_EQ(outcomes[0], Outcome::Written);
        Bytes expected_next = Wire(messages, 1, 2);
        std::size_t zeros = 0;
        if (c.after == Qel::AfterWriteTimeout::SendRest) {
            // Ahead of the next report, so that the device never sees one cut short.
            expected_next.insert(expected_next.begin(), first.end() - 3, first.end());
        }
        if (c.after == Qel::AfterWriteTimeout::PadWithZeros) zeros = 5;
        ASSERT_EQ(link.writes.size(), 2 + zeros);
        for (std::size_t i = 1; i <= zeros; ++i) EXPECT_EQ(link.writes[i].bytes, Bytes{0}) << "zero write " << i;
        EXPECT_EQ(link.writes.back().bytes, expected_next);
    }
}

// Zero padding as long as the longest report, one byte per write.
TEST(ReportWriter, ZeroPaddingIsAsLongAsTheLongestReport) {
    ScriptedLink link;
    link.traits.after_write_timeout = Qel::AfterWriteTimeout::PadWithZeros;
    link.script = {{0, LinkStatus::TimedOut}};
    const auto messages = Reports(1);
    Qel::ReportWriter writer(kSendTimeout);
    writer.Start(link);
    std::vector<Outcome> outcomes;
    ASSERT_EQ(writer.Write(messages, outcomes), 1u);
    EXPECT_EQ(outcomes[0], Outcome::TimedOut);
    EXPECT_EQ(link.writes.size(), 1 + Qel::HostReport::kMaxFrame);
    EXPECT_EQ(Qel::HostReport::kMaxFrame, 73u);
}

// A write that fails, or finds the device gone, ends the report at the head
// and leaves the rest queued; a link that takes nothing yet says Ok is not
// asked again for ever.
TEST(ReportWriter, AFailedOrGoneWriteEndsTheHeadReportOnly) {
    struct Case {
        const char* name;
        Qel::LinkWrite first;
        Outcome outcome;
    };
    const Case cases[] = {
        {"failed", {0, LinkStatus::Failed}, Outcome::Failed},
        {"gone", {0, LinkStatus::Gone}, Outcome::Gone},
        {"ok but took nothing", {0, LinkStatus::Ok}, Outcome::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        link.traits.after_write_timeout = Qel::AfterWriteTimeout::SendRest;
        link.script = {c.first};
        const auto messages = Reports(3);
        Qel::ReportWriter writer(kSendTimeout);
        writer.Start(link);
        std::vector<Outcome> outcomes;
        ASSERT_EQ(writer.Write(messages, outcomes), 1u);
        EXPECT_EQ(outcomes[0], c.outcome);
        EXPECT_EQ(link.writes.size(), 1u);
        // Nothing is owed for a report that failed.
        ASSERT_EQ(writer.Write(std::span(messages).subspan(1), outcomes), 2u);
        EXPECT_EQ(link.writes.back().bytes, Wire(messages, 1, 3));
    }
}

// A pairing link is told which message comes before each write, and gets
// one report per write.
TEST(ReportWriter, APairingLinkGetsOneReportPerWriteAfterExpect) {
    ScriptedLink link;
    link.traits.pairs_answers = true;
    const auto messages = Reports(2);
    Qel::ReportWriter writer(kSendTimeout);
    writer.Start(link);
    std::vector<Outcome> outcomes;
    ASSERT_EQ(writer.Write(messages, outcomes), 1u);
    ASSERT_EQ(writer.Write(std::span(messages).subspan(1), outcomes), 1u);
    const std::vector<std::string> expected = {"Expect " + std::to_string(messages[0]->Id()), "Write",
                                               "Expect " + std::to_string(messages[1]->Id()), "Write"};
    EXPECT_EQ(link.calls, expected);
    EXPECT_EQ(link.writes[0].bytes, Wire(messages, 0, 1));
    EXPECT_EQ(link.writes[1].bytes, Wire(messages, 1, 2));
}

}  // namespace
