// The engine's side of the transport link: which of its threads calls the
// link when, that closing wakes every wait of the link before it closes it,
// the one path for a device that is gone (from a read, a write or the
// interrupt channel), and answers a pairing link reads before their
// requests are listed. The link is a recording double; every wait has a
// generous bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/CM_Common.h"
#include "messaging/ITransportLink.h"
#include "records/QELSystem.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/LoopbackTransport.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Qel::HostReport;
using Qel::LinkStatus;
using Qel::MessageEvent;
using Qel::MessageStatus;

class RecordingLink : public Qel::ITransportLink {
public:
    struct Call {
        std::string name;
        std::thread::id thread;
    };
    enum class Loss { None, OnRead, OnWrite, OnInterrupt };

    Qel::LinkTraits traits;
    bool interrupt_ends = false;  // the channel gives nothing from the start
    LinkStatus write_status = LinkStatus::Ok;
    // Pairing: the answer every expected message gets, read right after its
    // write; with `answer_before_listing` the write returns only once the
    // engine has taken that answer.
    Bytes answer;
    bool answer_before_listing = false;

    // Controlling thread, before the engine starts its threads.
    void Reset() {
        std::lock_guard lock(mutex_);
        woken_ = false;
        loss_ = Loss::None;
        answers_.clear();
    }
    void Lose(Loss where) {
        {
            std::lock_guard lock(mutex_);
            loss_ = where;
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
    int Count(const std::string& name) const {
        std::lock_guard lock(mutex_);
        return counts_.count(name) ? counts_.at(name) : 0;
    }

    const Qel::LinkTraits& Traits() const override { return traits; }
    void Expect(int id) override {
        std::lock_guard lock(mutex_);
        expected_ = id;
    }
    Qel::LinkWrite Write(std::span<const std::uint8_t> bytes, Clock::time_point) override {
        Record("Write");
        std::unique_lock lock(mutex_);
        if (loss_ == Loss::OnWrite) return {0, LinkStatus::Gone};
        if (write_status != LinkStatus::Ok) return {0, write_status};
        if (traits.pairs_answers && !answer.empty()) {
            answers_.push_back(expected_);
            cv_.notify_all();
            if (answer_before_listing) {
                cv_.wait_for(lock, 20s, [this] { return woken_ || (answers_.empty() && !handing_); });
            }
        }
        return {bytes.size(), LinkStatus::Ok};
    }
    Qel::LinkRead Read(std::span<std::uint8_t> buffer) override {
        Record("Read");
        std::unique_lock lock(mutex_);
        if (handing_) {
            handing_ = false;
            cv_.notify_all();
        }
        cv_.wait_for(lock, 20ms, [this] { return woken_ || loss_ == Loss::OnRead || !answers_.empty(); });
        if (loss_ == Loss::OnRead) return {0, LinkStatus::Gone, 0};
        if (answers_.empty() || woken_) return {};
        const int id = answers_.front();
        answers_.pop_front();
        std::copy(answer.begin(), answer.end(), buffer.begin());
        handing_ = true;
        return {answer.size(), LinkStatus::Ok, id};
    }
    Qel::LinkRead ReadInterrupt(std::span<std::uint8_t>) override {
        Record("ReadInterrupt");
        if (interrupt_ends) return {0, LinkStatus::Failed, 0};
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 20ms, [this] { return woken_ || loss_ == Loss::OnInterrupt; });
        if (loss_ == Loss::OnInterrupt) return {0, LinkStatus::Gone, 0};
        return {};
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
        ++counts_[name];
        const auto self = std::this_thread::get_id();
        if (!calls_.empty() && calls_.back().name == name && calls_.back().thread == self) return;
        calls_.push_back({name, self});
    }

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    Loss loss_ = Loss::None;
    int expected_ = 0;
    std::deque<int> answers_;  // ids whose answer Read hands out next
    bool handing_ = false;     // Read handed an answer the engine may still be taking
    std::vector<Call> calls_;
    std::map<std::string, int> counts_;
};

// A transport that is nothing but its link.
class LinkManager : public Qel::CM_Common {
public:
    LinkManager(RecordingLink& link, const Qel::EngineTimings& timings) : CM_Common("CM_LINK", timings), link_(link) {}
    ~LinkManager() override { Disconnect(); }

    std::vector<Qel::QELSystem> Discover(const Qel::NamedList<std::string>&) override { return {}; }
    void Connect(const std::string&) override {
        if (!ReadyToOpen()) return;
        link_.Reset();
        StartConnection(link_);
    }

private:
    RecordingLink& link_;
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

// The receiver reads on a thread of its own, the interrupt channel on
// another; the link is woken, and closed once, only after every thread has
// left it.
TEST(TransportLink, ThreadsCallTheLinkInTheirOrderAndCloseComesLast) {
    for (const bool channel : {false, true}) {
        SCOPED_TRACE(channel ? "with an interrupt channel" : "without an interrupt channel");
        RecordingLink link;
        link.traits.interrupt_thread = channel ? "Interrupts" : nullptr;
        LinkManager manager(link, kTimings);
        manager.Connect("link");
        ASSERT_TRUE(manager.IsOpen());
        ASSERT_TRUE(QelTest::WaitFor([&] { return link.Called("Read"); }, 20s));
        if (channel) {
            ASSERT_TRUE(QelTest::WaitFor([&] { return link.Called("ReadInterrupt"); }, 20s));
        }
        manager.Disconnect();

        const std::vector<RecordingLink::Call> calls = link.Calls();
        const std::size_t close = IndexOf(calls, "Close");
        ASSERT_EQ(close, calls.size() - 1) << "Close is the last call";
        EXPECT_EQ(link.Count("Close"), 1);
        EXPECT_LT(IndexOf(calls, "Wake"), close);
        EXPECT_LT(IndexOf(calls, "Read", true), close);
        const std::thread::id receiver = calls[IndexOf(calls, "Read")].thread;
        EXPECT_NE(receiver, std::this_thread::get_id());
        for (const RecordingLink::Call& call : calls) {
            if (call.name == "Read") {
                EXPECT_EQ(call.thread, receiver);
            }
            if (call.name == "ReadInterrupt") {
                EXPECT_NE(call.thread, receiver);
            }
        }
        EXPECT_EQ(IndexOf(calls, "ReadInterrupt") < calls.size(), channel);
        if (channel) {
            EXPECT_LT(IndexOf(calls, "ReadInterrupt", true), close);
        }
    }
}

// An interrupt channel that has nothing to give ends its thread; the
// connection goes on without it.
TEST(TransportLink, AnEndedInterruptChannelLeavesTheConnectionWorking) {
    RecordingLink link;
    link.traits.interrupt_thread = "Interrupts";
    link.interrupt_ends = true;
    LinkManager manager(link, kTimings);
    manager.Connect("link");
    ASSERT_TRUE(QelTest::WaitFor([&] { return link.Called("ReadInterrupt"); }, 20s));
    const int id = manager.Send(HostReport(0x11, HostReport::Read, 0));
    ASSERT_GT(id, 0);
    ASSERT_TRUE(QelTest::WaitFor([&] { return manager.StatusOf(id).has_value(); }, 20s));
    EXPECT_TRUE(manager.IsOpen());
    EXPECT_EQ(link.Count("ReadInterrupt"), 1);
    manager.Disconnect();
    EXPECT_EQ(link.Count("Close"), 1);
}

// A device the link reports gone, whether a read, a write or the interrupt
// channel finds it so, closes the connection at once: a caller waiting for
// an answer returns long before its response timeout, the message it
// waited for ends CANCELLED, ConnectionLost is raised once, and the link's
// own waits are woken. The link is closed by the next Disconnect (or
// Connect), and the manager connects again.
TEST(TransportLink, AGoneDeviceEndsTheConnectionTheSameWayWhereverItIsNoticed) {
    struct Case {
        const char* name;
        RecordingLink::Loss loss;
        bool reconnect_by_disconnect;
    };
    const Case cases[] = {
        {"read", RecordingLink::Loss::OnRead, true},
        {"write", RecordingLink::Loss::OnWrite, false},
        {"interrupt channel", RecordingLink::Loss::OnInterrupt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingLink link;
        link.traits.interrupt_thread = "Interrupts";
        Qel::EngineTimings timings = kTimings;
        // Only the loss can end the wait within the test's bound.
        timings.response_timeout_ms = 60'000;
        QelTest::EventRecorder recorder;
        LinkManager manager(link, timings);
        recorder.SubscribeAll(manager);
        manager.Connect("link");
        ASSERT_TRUE(manager.IsOpen());

        const HostReport request(0x11, HostReport::Read, 0);
        const int outstanding = manager.Send(request);
        ASSERT_TRUE(QelTest::WaitFor([&] { return manager.StatusOf(outstanding) == MessageStatus::SENT; }, 20s));
        if (c.loss == RecordingLink::Loss::OnWrite) link.Lose(c.loss);
        auto waiter = std::async(std::launch::async, [&] { return manager.SendAndWait(request); });
        if (c.loss != RecordingLink::Loss::OnWrite) link.Lose(c.loss);

        ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(waiter.get().IsComplete());
        EXPECT_FALSE(manager.IsOpen());
        EXPECT_EQ(manager.StatusOf(outstanding), MessageStatus::CANCELLED);
        ASSERT_TRUE(recorder.WaitForCount(MessageEvent::ConnectionLost, 1, 20s));
        EXPECT_EQ(recorder.Count(MessageEvent::ConnectionLost, -1), 1u);
        EXPECT_EQ(recorder.Count(MessageEvent::SendFailed), 0u) << "the lost connection is the one report of it";
        EXPECT_EQ(recorder.Count(MessageEvent::ResponseTimedOut), 0u);
        EXPECT_TRUE(link.Called("Wake"));
        EXPECT_FALSE(link.Called("Close"));
        EXPECT_EQ(manager.Send(request), -1);

        if (c.reconnect_by_disconnect) {
            manager.Disconnect();
            EXPECT_EQ(link.Count("Close"), 1);
        }
        // Connect joins what is left of a lost connection before it opens.
        manager.Connect("link");
        EXPECT_EQ(link.Count("Close"), 1);
        ASSERT_TRUE(manager.IsOpen());
        EXPECT_GT(manager.Send(request), 0);
        // Lost again, so the closing report does not wait out the long timeout.
        link.Lose(RecordingLink::Loss::OnRead);
        EXPECT_TRUE(QelTest::WaitFor([&] { return !manager.IsOpen(); }, 20s));
        manager.Disconnect();
        recorder.UnsubscribeAll(manager);
    }
}

// A pairing link may read a message's answer before the sender has listed
// that message: the answer is kept for it, not dropped.
TEST(TransportLink, APairedAnswerReadBeforeItsMessageIsListedStillReachesIt) {
    RecordingLink link;
    link.traits.pairs_answers = true;
    link.answer = QelTest::DeviceFrame(0x05, 0x41, 0, {0x34, 0x12});
    link.answer_before_listing = true;
    LinkManager manager(link, Qel::EngineTimings{50, 60'000, 30000, std::chrono::milliseconds{25}});
    manager.Connect("link");
    for (int i = 0; i < 3; ++i) {
        const Qel::DeviceReport answer = manager.SendAndWait(HostReport(0x11, HostReport::Read, 0));
        ASSERT_TRUE(answer.IsComplete()) << i;
        EXPECT_EQ(answer.PayloadWord(), 0x1234);
    }
    // Gone, so that the closing report is not waited for.
    link.Lose(RecordingLink::Loss::OnRead);
    EXPECT_TRUE(QelTest::WaitFor([&] { return !manager.IsOpen(); }, 20s));
}

// A failed write ends SEND_ERROR with SendFailed, and the connection goes
// on; a write that finds the device gone ends SEND_ERROR without it, the
// connection being lost instead.
TEST(TransportLink, AFailedWriteRaisesSendFailedAndAGoneOneLosesTheConnection) {
    for (const LinkStatus status : {LinkStatus::Failed, LinkStatus::Gone}) {
        const bool gone = status == LinkStatus::Gone;
        SCOPED_TRACE(gone ? "gone" : "failed");
        RecordingLink link;
        link.write_status = status;
        QelTest::EventRecorder recorder;
        LinkManager manager(link, kTimings);
        recorder.SubscribeAll(manager);
        manager.Connect("link");
        const int id = manager.Send(HostReport(0x11, HostReport::Read, 0));
        ASSERT_TRUE(QelTest::WaitFor([&] { return manager.StatusOf(id).has_value(); }, 20s));
        EXPECT_EQ(manager.StatusOf(id), MessageStatus::SEND_ERROR);
        if (gone) {
            ASSERT_TRUE(recorder.WaitForCount(MessageEvent::ConnectionLost, 1, 20s));
        }
        EXPECT_EQ(manager.IsOpen().load(), !gone);
        link.write_status = LinkStatus::Ok;
        manager.Disconnect();
        recorder.UnsubscribeAll(manager);
        EXPECT_EQ(recorder.Count(MessageEvent::SendFailed, id), gone ? 0u : 1u);
        EXPECT_EQ(recorder.Count(MessageEvent::ConnectionLost), gone ? 1u : 0u);
    }
}

}  // namespace
