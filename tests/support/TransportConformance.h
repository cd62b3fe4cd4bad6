// TransportConformance: the cases every transport must pass, written once and
// run by each transport's tests against its own device double (a "bed").
//
// A bed is a default-constructible class with:
//   std::string Build(const AnswerShaping& shaping, std::chrono::milliseconds response_timeout)
//       builds one simulated system reachable through the transport, shaping
//       its answers, and a fresh manager with short waits (its response
//       timeout `response_timeout` unless that is zero); returns the
//       connection string of that system (empty with a test failure when the
//       bed could not be built);
//   Qel::IConnectionManager& Manager();
//   void Mute()          the system takes every report from now on and answers none;
//   void LoseLine()      the system goes away: the peer closes the connection,
//                        the device is unplugged, the line hangs up;
//   std::string Restore()  a system is reachable again where the lost one was;
//                        returns the connection string that reaches it;
//   void BuildTwins()    builds two simulated systems with one serial number,
//                        told apart by their controller's firmware revision
//                        (TwinProfile), and a fresh manager whose discovery
//                        identifies what it finds;
//   std::vector<Qel::QELSystem> Discover()  a discovery over the bed's systems;
//   bool StallDeviceInput(bool stalled)
//       makes the device stop (or resume) taking host bytes, so that writes
//       back up; false when the bed cannot;
//   std::size_t StallBytes()   report bytes to queue so that a stalled device
//                              surely blocks a write;
//   Qel::MessageStatus TimedOutSendStatus()  TIMEOUT_ON_SEND, or SEND_ERROR
//                              for transports whose late write never ends;
//   std::optional<Qel::MessageStatus> StatusOf(int id)  the listed message's status;
//   bool ToDevice(Qel::TransferData& data), bool FromDevice(Qel::TransferData& data, std::size_t bytes)
//       start a memory transfer through the manager;
//   std::vector<std::uint8_t> DeviceMemory(std::size_t bytes)  what a transfer to the device left;
//   void SetDeviceMemory(const std::vector<std::uint8_t>& bytes) what a transfer from it reads;
//   std::size_t Padded(std::size_t bytes)  the size a transfer of `bytes` moves.
// The manager is disconnected and destroyed by the bed's destructor.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "messaging/IConnectionManager.h"
#include "messaging/IOReport.h"
#include "messaging/Message.h"
#include "records/FirmwareVersion.h"
#include "records/QELSystem.h"
#include "tests/support/AnswerShaping.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/TwinProfile.h"
#include "tests/support/WaitFor.h"

namespace QelTest {

template <class Bed>
class TransportConformance : public ::testing::Test {
protected:
    void TearDown() override {
        if (subscribed_ != nullptr) recorder_.UnsubscribeAll(*subscribed_);
    }

    // Builds the bed and connects the manager to its system.
    Qel::IConnectionManager& Open(const AnswerShaping& shaping = {},
                                  std::chrono::milliseconds response_timeout = std::chrono::milliseconds{0}) {
        if (subscribed_ != nullptr) recorder_.UnsubscribeAll(*subscribed_);
        subscribed_ = nullptr;
        const std::string port = bed_.Build(shaping, response_timeout);
        Qel::IConnectionManager& manager = bed_.Manager();
        recorder_.SubscribeAll(manager);
        subscribed_ = &manager;
        manager.Connect(port);
        EXPECT_TRUE(manager.IsOpen()) << "connect " << port;
        return manager;
    }

    // The controller's firmware revision, read over the open connection;
    // -1 without a complete answer.
    static int ControllerRevision(Qel::IConnectionManager& manager) {
        Qel::HostReport report(0x11, Qel::HostReport::Read, 5);
        report.LEN = 8;
        const Qel::DeviceReport answer = manager.SendAndWait(report);
        return answer.IsComplete() ? Qel::DecodeVersion(answer.PayloadWords()).Revision : -1;
    }

    // Controller magic number read (one answer of 2 payload bytes).
    static Qel::HostReport ControllerMagic() { return Qel::HostReport(0x11, Qel::HostReport::Read, 0); }
    // 16 bytes of the synthesiser's EEPROM: an answer of another length.
    static Qel::HostReport EepromRead() {
        Qel::HostReport report(0x02, Qel::HostReport::Read, 0x200);
        report.LEN = 16;
        return report;
    }

    static std::vector<std::uint8_t> Pattern(std::size_t count) {
        std::vector<std::uint8_t> bytes(count);
        for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
        return bytes;
    }

    // TransferDone's parameter, or -1 when it did not come in time.
    int AwaitDone() {
        RecordedEvent done;
        return recorder_.WaitFor(Qel::MessageEvent::TransferDone, done, std::chrono::seconds(30)) ? done.param1 : -1;
    }

    Bed bed_;
    EventRecorder recorder_;
    Qel::IConnectionManager* subscribed_ = nullptr;
};

TYPED_TEST_SUITE_P(TransportConformance);

TYPED_TEST_P(TransportConformance, ConnectOpensAndDisconnectCloses) {
    auto& manager = this->Open();
    const Qel::DeviceReport answer = manager.SendAndWait(this->ControllerMagic());
    EXPECT_TRUE(answer.IsComplete());
    EXPECT_TRUE(answer.Accepted());
    manager.Disconnect();
    EXPECT_FALSE(manager.IsOpen());
    EXPECT_EQ(manager.Send(this->ControllerMagic()), -1);
    manager.Disconnect();  // closed: nothing happens
}

TYPED_TEST_P(TransportConformance, AnswersSplitAcrossReadsOrJoinedInOneAreMatchedInOrder) {
    AnswerShaping split;
    split.split_chunk = 3;
    AnswerShaping joined;
    joined.join_first_pair = true;
    for (const AnswerShaping& shaping : {split, joined}) {
        SCOPED_TRACE(shaping.split_chunk > 0 ? "split into 3-byte pieces" : "first two joined");
        this->recorder_.Clear();
        auto& manager = this->Open(shaping);
        const int first = manager.Send(this->ControllerMagic());
        const int second = manager.Send(this->EepromRead());
        ASSERT_GT(first, 0);
        ASSERT_GT(second, 0);
        EXPECT_TRUE(this->recorder_.WaitForCount(Qel::MessageEvent::ResponseOk, 2, std::chrono::seconds(5)));
        EXPECT_TRUE(manager.Response(first).IsComplete());
        EXPECT_TRUE(manager.Response(second).IsComplete());
        EXPECT_EQ(this->recorder_.Count(Qel::MessageEvent::ResponseOk, first), 1u);
        EXPECT_EQ(this->recorder_.Count(Qel::MessageEvent::ResponseOk, second), 1u);
        EXPECT_EQ(this->recorder_.Count(Qel::MessageEvent::UnexpectedChar), 0u);
        // Answers of different lengths: a swap would show.
        EXPECT_EQ(manager.Response(first).Payload().size(), 2u);
        EXPECT_EQ(manager.Response(second).Payload().size(), 16u);
        manager.Disconnect();
    }
}

TYPED_TEST_P(TransportConformance, AWriteTheDeviceDoesNotTakeEndsAtTheSendTimeout) {
    auto& manager = this->Open();
    if (!this->bed_.StallDeviceInput(true)) GTEST_SKIP() << "this bed cannot stall its device";
    Qel::HostReport big(0x06, Qel::HostReport::Write, 0);
    big.SetPayload(std::vector<std::uint8_t>(64, 0x5A));
    const std::size_t count = this->bed_.StallBytes() / big.Serialize().size() + 1;
    for (std::size_t i = 0; i < count; ++i) manager.Send(big);
    RecordedEvent timed_out;
    ASSERT_TRUE(this->recorder_.WaitFor(Qel::MessageEvent::SendTimedOut, timed_out, std::chrono::seconds(30)));
    this->bed_.StallDeviceInput(false);
    // The status is final before the event is raised.
    EXPECT_EQ(this->bed_.StatusOf(timed_out.param1), this->bed_.TimedOutSendStatus());
    // The connection stays usable once the device reads again.
    EXPECT_TRUE(manager.SendAndWait(this->ControllerMagic()).IsComplete());
}

TYPED_TEST_P(TransportConformance, DisconnectWaitsForAnOutstandingAnswer) {
    AnswerShaping slow;
    slow.delay = std::chrono::milliseconds(400);
    auto& manager = this->Open(slow);
    const int id = manager.Send(this->ControllerMagic());
    ASSERT_GT(id, 0);
    manager.Disconnect();
    EXPECT_FALSE(manager.IsOpen());
    // The answer was awaited before the threads stopped.
    EXPECT_EQ(this->recorder_.Count(Qel::MessageEvent::ResponseOk, id), 1u);
    EXPECT_EQ(this->recorder_.Count(Qel::MessageEvent::ResponseTimedOut), 0u);
}

TYPED_TEST_P(TransportConformance, MemoryTransfersCarryTheBytesBothWays) {
    auto& manager = this->Open();
    (void)manager;
    const auto original = this->Pattern(1000);
    Qel::TransferData out(original.begin(), original.end());
    ASSERT_TRUE(this->bed_.ToDevice(out));
    const std::size_t padded = this->bed_.Padded(original.size());
    EXPECT_EQ(this->AwaitDone(), static_cast<int>(padded));
    auto expected = original;
    expected.resize(padded, 0);
    EXPECT_EQ(this->bed_.DeviceMemory(padded), expected);

    this->recorder_.Clear();
    const auto stored = this->Pattern(padded);
    this->bed_.SetDeviceMemory(stored);
    Qel::TransferData in;
    ASSERT_TRUE(this->bed_.FromDevice(in, padded));
    EXPECT_EQ(this->AwaitDone(), static_cast<int>(padded));
    EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.end()), stored);
    EXPECT_EQ(this->recorder_.Count(Qel::MessageEvent::TransferFailed), 0u);
}

TYPED_TEST_P(TransportConformance, ASecondTransferWhileOneIsPendingIsRefusedAsBusy) {
    this->Open();
    const std::size_t size = this->bed_.Padded(64 * 1024);
    this->bed_.SetDeviceMemory(this->Pattern(size));
    Qel::TransferData first;
    Qel::TransferData second{1, 2, 3};
    ASSERT_TRUE(this->bed_.FromDevice(first, size));
    EXPECT_FALSE(this->bed_.ToDevice(second));
    EXPECT_EQ(second.size(), 3u) << "a refused request leaves the data alone";
    RecordedEvent busy;
    ASSERT_TRUE(this->recorder_.WaitFor(Qel::MessageEvent::TransferBusy, busy, std::chrono::seconds(1)));
    EXPECT_EQ(busy.param1, -1);
    EXPECT_EQ(this->AwaitDone(), static_cast<int>(size));
    EXPECT_EQ(this->recorder_.Count(Qel::MessageEvent::TransferDone), 1u);
}

// The device goes away while a request is outstanding: its waiter returns
// at once, not at the end of a long response timeout, the connection is
// closed, the loss is raised once, and the manager connects again once a
// system is back.
TYPED_TEST_P(TransportConformance, LineLostMidExchangeEndsEveryWaitAndAllowsANewConnect) {
    auto& manager = this->Open({}, std::chrono::seconds(60));
    this->bed_.Mute();
    // One request is out and awaits its answer; a caller waits for another.
    const int outstanding = manager.Send(this->ControllerMagic());
    ASSERT_GT(outstanding, 0);
    ASSERT_TRUE(WaitFor([&] { return this->bed_.StatusOf(outstanding) == Qel::MessageStatus::SENT; },
                        std::chrono::seconds(20)));
    auto waiter = std::async(std::launch::async, [&] { return manager.SendAndWait(this->ControllerMagic()); });
    const auto lost = std::chrono::steady_clock::now();
    this->bed_.LoseLine();

    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const auto waited = std::chrono::steady_clock::now() - lost;
    EXPECT_FALSE(waiter.get().IsComplete());
    EXPECT_LT(waited, std::chrono::seconds(1));
    EXPECT_FALSE(manager.IsOpen());
    EXPECT_EQ(this->bed_.StatusOf(outstanding), Qel::MessageStatus::CANCELLED);
    RecordedEvent event;
    ASSERT_TRUE(this->recorder_.WaitFor(Qel::MessageEvent::ConnectionLost, event, std::chrono::seconds(5)));
    EXPECT_EQ(event.param1, -1);
    EXPECT_EQ(this->recorder_.Count(Qel::MessageEvent::ConnectionLost), 1u);
    EXPECT_EQ(manager.Send(this->ControllerMagic()), -1);

    const std::string port = this->bed_.Restore();
    manager.Connect(port);
    ASSERT_TRUE(manager.IsOpen()) << "connect " << port;
    EXPECT_TRUE(manager.SendAndWait(this->ControllerMagic()).IsComplete());
    manager.Disconnect();
    EXPECT_FALSE(manager.IsOpen());
}

// Two systems with one serial number get distinct port names, and each name
// reaches the very system the discovery identified under it, after a second
// discovery as after the first.
TYPED_TEST_P(TransportConformance, TwoUnitsWithTheSameSerialNumberAreEachReachedByTheirOwnName) {
    this->bed_.BuildTwins();
    Qel::IConnectionManager& manager = this->bed_.Manager();
    for (const char* scan : {"first discovery", "second discovery"}) {
        SCOPED_TRACE(scan);
        const std::vector<Qel::QELSystem> systems = this->bed_.Discover();
        ASSERT_EQ(systems.size(), 2u);
        EXPECT_NE(systems[0].PortName(), systems[1].PortName());
        std::vector<int> identified;
        for (const Qel::QELSystem& system : systems) identified.push_back(system.Controller().Version().Revision);
        std::sort(identified.begin(), identified.end());
        EXPECT_EQ(identified, (std::vector<int>{kTwinRevisions[0], kTwinRevisions[1]})) << "both systems listed";
        for (const Qel::QELSystem& system : systems) {
            SCOPED_TRACE(system.PortName());
            manager.Connect(system.PortName());
            ASSERT_TRUE(manager.IsOpen());
            EXPECT_EQ(this->ControllerRevision(manager), system.Controller().Version().Revision);
            manager.Disconnect();
        }
    }
}

REGISTER_TYPED_TEST_SUITE_P(TransportConformance, ConnectOpensAndDisconnectCloses,
                            AnswersSplitAcrossReadsOrJoinedInOneAreMatchedInOrder,
                            AWriteTheDeviceDoesNotTakeEndsAtTheSendTimeout, DisconnectWaitsForAnOutstandingAnswer,
                            MemoryTransfersCarryTheBytesBothWays, ASecondTransferWhileOneIsPendingIsRefusedAsBusy,
                            LineLostMidExchangeEndsEveryWaitAndAllowsANewConnect,
                            TwoUnitsWithTheSameSerialNumberAreEachReachedByTheirOwnName);

}  // namespace QelTest
