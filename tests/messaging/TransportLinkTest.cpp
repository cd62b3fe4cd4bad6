// The engine's side of the transport link: which of its threads calls the
// link when, that closing wakes every wait of the link before it closes it,
// what a lost line does, and how a batch the link settles only in part goes
// on. The link is a recording double; every wait has a generous bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EventRecorder.h"
#include "WaitFor.h"
#include "messaging/CM_Common.h"
#include "messaging/ITransportLink.h"
#include "records/QELSystem.h"

namespace {

using namespace std::chrono_literals;
using Qel::HostReport;
using Qel::ITransportLink;
using Qel::MessageEvent;
using Qel::MessageStatus;

class RecordingLink : public ITransportLink {
public:
    struct Call {
        std::string name;
        std::thread::id thread;
    };
    enum class Settling { Default, FirstOnly, Nothing };

    bool interrupt_channel = false;
    bool interrupt_ends = false;  // the channel gives nothing from the start
    bool raises_send_failed = true;
    WriteOutcome outcome = WriteOutcome::Written;
    Settling settling = Settling::Default;
    bool hold_first_batch = false;  // the first batch waits for Release

    // Controlling thread, before the engine starts its threads.
    void Reset() {
        std::lock_guard lock(mutex_);
        woken_ = false;
        lose_line_ = false;
    }
    void LoseLine() {
        {
            std::lock_guard lock(mutex_);
            lose_line_ = true;
        }
        cv_.notify_all();
    }
    void Release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        cv_.notify_all();
    }

    // Calls in order; a call repeated on the same thread is kept once.
    std::vector<Call> Calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool Called(const std::string& name) const {
        const std::vector<Call> calls = Calls();
        return std::any_of(calls.begin(), calls.end(), [&](const Call& c) { return c.name == name; });
    }
    // (id of the first message, size) of every batch the engine handed over.
    std::vector<std::pair<int, std::size_t>> Batches() const {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    // Whether each message was listed when AfterListing ran for it.
    std::vector<bool> ListedAtHook() const {
        std::lock_guard lock(mutex_);
        return listed_at_hook_;
    }

    Qel::CM_Common* manager = nullptr;

    void WriteBatch(std::span<const MessagePtr> messages, std::chrono::milliseconds send_timeout,
                    const Settle& settle) override {
        {
            std::unique_lock lock(mutex_);
            batches_.emplace_back(messages.front()->Id(), messages.size());
            if (hold_first_batch && batches_.size() == 1) {
                cv_.wait_for(lock, 20s, [this] { return released_; });
            }
        }
        switch (settling) {
            case Settling::Default:
                ITransportLink::WriteBatch(messages, send_timeout, settle);
                break;
            case Settling::FirstOnly:
                settle(WriteOutcome::Written);
                break;
            case Settling::Nothing:
                break;
        }
    }
    WriteOutcome Write(const Qel::Message&, std::span<const std::uint8_t>, Clock::time_point) override {
        Record("Write");
        return outcome;
    }
    void AfterListing(const Qel::Message& message) override {
        const bool listed = manager->StatusOf(message.Id()).has_value();
        std::lock_guard lock(mutex_);
        listed_at_hook_.push_back(listed);
    }
    bool RaisesSendFailed() const override { return raises_send_failed; }
    void BeginReceiving() override { Record("BeginReceiving"); }
    void EndReceiving() override { Record("EndReceiving"); }
    void Receive(Qel::ITransportSink& sink) override {
        Record("Receive");
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 20ms, [this] { return woken_ || lose_line_; });
        if (lose_line_) {
            lose_line_ = false;
            lock.unlock();
            sink.LineLost();
        }
    }
    const char* InterruptThreadName() const override { return interrupt_channel ? "Interrupts" : nullptr; }
    bool ReceiveInterrupt(Qel::ITransportSink&) override {
        Record("ReceiveInterrupt");
        if (interrupt_ends) return false;
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 20ms, [this] { return woken_; });
        return true;
    }
    void Wake() override {
        Record("Wake");
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        cv_.notify_all();
    }
    void Close() override { Record("Close"); }

private:
    void Record(const char* name) {
        std::lock_guard lock(mutex_);
        const auto self = std::this_thread::get_id();
        if (!calls_.empty() && calls_.back().name == name && calls_.back().thread == self) return;
        calls_.push_back({name, self});
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool lose_line_ = false;
    bool released_ = false;
    std::vector<Call> calls_;
    std::vector<std::pair<int, std::size_t>> batches_;
    std::vector<bool> listed_at_hook_;
};

// A transport that is nothing but its link.
class LinkManager : public Qel::CM_Common {
public:
    LinkManager(RecordingLink& link, const Qel::EngineTimings& timings)
        : CM_Common("CM_LINK", timings), recording_(link) {
        recording_.manager = this;
    }
    ~LinkManager() override { Disconnect(); }

    std::vector<Qel::QELSystem> Discover(const Qel::NamedList<std::string>&) override { return {}; }
    void Connect(const std::string&) override {
        if (open_) return;
        recording_.Reset();
        StartConnection(recording_);
    }

private:
    RecordingLink& recording_;
};

// Nothing answers here: the closing report of a Disconnect waits out this
// short response timeout.
constexpr Qel::EngineTimings kTimings{50, 200, 30000, std::chrono::milliseconds{25}};

std::size_t IndexOf(const std::vector<RecordingLink::Call>& calls, const std::string& name, bool last = false) {
    std::size_t found = calls.size();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name != name) continue;
        found = i;
        if (!last) break;
    }
    return found;
}

// The receiver's calls come from one thread, between BeginReceiving and
// EndReceiving; the interrupt channel is read on a thread of its own; the
// link is woken, and closed once, only after every thread has left it.
TEST(TransportLink, ThreadsCallTheLinkInTheirOrderAndCloseComesLast) {
    for (const bool channel : {false, true}) {
        SCOPED_TRACE(channel ? "with an interrupt channel" : "without an interrupt channel");
        RecordingLink link;
        link.interrupt_channel = channel;
        LinkManager manager(link, kTimings);
        manager.Connect("link");
        ASSERT_TRUE(manager.IsOpen());
        ASSERT_TRUE(QelTest::WaitFor([&] { return link.Called("Receive"); }, 20s));
        if (channel) {
            ASSERT_TRUE(QelTest::WaitFor([&] { return link.Called("ReceiveInterrupt"); }, 20s));
        }
        manager.Disconnect();

        const std::vector<RecordingLink::Call> calls = link.Calls();
        const std::size_t close = IndexOf(calls, "Close");
        ASSERT_EQ(close, calls.size() - 1) << "Close is the last call, and the only one";
        EXPECT_LT(IndexOf(calls, "Wake"), close);
        const std::size_t begin = IndexOf(calls, "BeginReceiving");
        const std::size_t end = IndexOf(calls, "EndReceiving");
        ASSERT_LT(begin, end);
        EXPECT_LT(begin, IndexOf(calls, "Receive"));
        EXPECT_LT(IndexOf(calls, "Receive", true), end);
        const std::thread::id receiver = calls[begin].thread;
        EXPECT_NE(receiver, std::this_thread::get_id());
        for (const RecordingLink::Call& call : calls) {
            if (call.name == "Receive" || call.name == "EndReceiving") {
                EXPECT_EQ(call.thread, receiver);
            }
            if (call.name == "ReceiveInterrupt") {
                EXPECT_NE(call.thread, receiver);
            }
        }
        EXPECT_EQ(IndexOf(calls, "ReceiveInterrupt") < calls.size(), channel);
        if (channel) {
            EXPECT_LT(IndexOf(calls, "ReceiveInterrupt", true), close);
        }
    }
}

// An interrupt channel that has nothing to give ends its thread; the
// connection goes on without it.
TEST(TransportLink, AnEndedInterruptChannelLeavesTheConnectionWorking) {
    RecordingLink link;
    link.interrupt_channel = true;
    link.interrupt_ends = true;
    LinkManager manager(link, kTimings);
    manager.Connect("link");
    ASSERT_TRUE(QelTest::WaitFor([&] { return link.Called("ReceiveInterrupt"); }, 20s));
    const int id = manager.Send(HostReport(0x11, HostReport::Read, 0));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(QelTest::WaitFor([&] { return manager.StatusOf(id).has_value(); }, 20s));
    EXPECT_TRUE(manager.IsOpen());
    manager.Disconnect();
    const std::vector<RecordingLink::Call> calls = link.Calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.name == "Close"; }), 1);
}

// A line the link reports lost closes the connection at once: a caller
// waiting for an answer returns long before its response timeout, and the
// link's own waits are woken; the link is closed by the next Disconnect, and
// the manager connects again.
TEST(TransportLink, ALostLineClosesTheConnectionAndWakesEveryWait) {
    RecordingLink link;
    Qel::EngineTimings timings = kTimings;
    // Only the lost line can end the wait within the test's bound.
    timings.response_timeout_ms = 60'000;
    LinkManager manager(link, timings);
    manager.Connect("link");
    ASSERT_TRUE(manager.IsOpen());

    const HostReport request(0x11, HostReport::Read, 0);
    auto waiter = std::async(std::launch::async, [&] { return manager.SendAndWait(request); });
    ASSERT_TRUE(QelTest::WaitFor([&] { return link.Called("Write"); }, 20s));
    link.LoseLine();

    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(waiter.get().IsComplete());
    EXPECT_FALSE(manager.IsOpen());
    EXPECT_TRUE(link.Called("Wake"));
    EXPECT_FALSE(link.Called("Close"));

    manager.Disconnect();
    EXPECT_TRUE(link.Called("Close"));
    manager.Connect("link");
    EXPECT_TRUE(manager.IsOpen());
    // Lost again, so the closing report does not wait out the long timeout.
    link.LoseLine();
    EXPECT_TRUE(QelTest::WaitFor([&] { return !manager.IsOpen(); }, 20s));
}

// Messages a link leaves unsettled stay queued, in order, for the next
// batch; a link that settles nothing has its first message taken as written,
// so the sender never stalls. Each message is listed before AfterListing.
TEST(TransportLink, UnsettledMessagesGoOutInLaterBatchesInOrder) {
    for (const auto settling : {RecordingLink::Settling::FirstOnly, RecordingLink::Settling::Nothing}) {
        SCOPED_TRACE(settling == RecordingLink::Settling::FirstOnly ? "settles the first" : "settles nothing");
        RecordingLink link;
        link.settling = settling;
        link.hold_first_batch = true;
        LinkManager manager(link, kTimings);
        manager.Connect("link");
        // The first message is alone in the first batch, which waits while
        // the other four queue up behind it.
        std::vector<int> ids{manager.Send(HostReport(0x11, HostReport::Read, 0))};
        ASSERT_TRUE(QelTest::WaitFor([&] { return !link.Batches().empty(); }, 20s));
        for (int i = 0; i < 4; ++i) ids.push_back(manager.Send(HostReport(0x11, HostReport::Read, 0)));
        link.Release();
        ASSERT_TRUE(QelTest::WaitFor([&] { return manager.StatusOf(ids.back()).has_value(); }, 20s));

        const std::vector<std::pair<int, std::size_t>> expected = {
            {ids[0], 1}, {ids[1], 4}, {ids[2], 3}, {ids[3], 2}, {ids[4], 1}};
        EXPECT_EQ(link.Batches(), expected);
        for (const int id : ids) EXPECT_EQ(manager.StatusOf(id), MessageStatus::SENT);
        EXPECT_EQ(link.ListedAtHook(), std::vector<bool>(5, true));
    }
}

// A failed write ends in SEND_ERROR either way; SendFailed is raised only by
// a link that says so.
TEST(TransportLink, AFailedWriteRaisesSendFailedOnlyWhenTheLinkSaysSo) {
    for (const bool raises : {true, false}) {
        SCOPED_TRACE(raises ? "raises" : "status only");
        RecordingLink link;
        link.outcome = ITransportLink::WriteOutcome::Failed;
        link.raises_send_failed = raises;
        QelTest::EventRecorder recorder;
        LinkManager manager(link, kTimings);
        recorder.SubscribeAll(manager);
        manager.Connect("link");
        const int id = manager.Send(HostReport(0x11, HostReport::Read, 0));
        ASSERT_TRUE(QelTest::WaitFor([&] { return manager.StatusOf(id).has_value(); }, 20s));
        EXPECT_EQ(manager.StatusOf(id), MessageStatus::SEND_ERROR);
        manager.Disconnect();
        recorder.UnsubscribeAll(manager);
        const auto events = recorder.Events();
        EXPECT_EQ(std::any_of(events.begin(), events.end(),
                              [&](const auto& e) { return e.event == MessageEvent::SendFailed && e.param1 == id; }),
                  raises);
    }
}

}  // namespace
