// CM_FTDI against an emulated bridge: what opening does to the chip, answers
// arriving in USB packets, the send timeout and its zero bytes, memory
// transfers of 64-byte blocks, and a chip pulled out while open.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "messaging/IOReport.h"
#include "messaging/Message.h"
#include "tests/support/EventRecorder.h"
#include "tests/transports/ftdi/FtdiBed.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Qel::MessageEvent;
using Qel::MessageStatus;

Qel::HostReport SerialRead() {
    Qel::HostReport report(0x13, Qel::HostReport::Read, 0);
    report.LEN = 16;
    return report;
}

class FtdiConnection : public ::testing::Test {
protected:
    void Open(const std::string& serial = "QelC0001", Qel::FtdiTimings timings = QelTest::ShortFtdiTimings()) {
        bed_ = std::make_unique<QelTest::FtdiBed>(timings);
        bed_->Add(serial);
        recorder_.SubscribeAll(bed_->Manager());
        bed_->Manager().Connect(serial);
        ASSERT_TRUE(bed_->Manager().IsOpen());
    }
    void TearDown() override {
        if (!bed_) return;
        bed_->Manager().Disconnect();
        recorder_.UnsubscribeAll(bed_->Manager());
        bed_.reset();
    }
    int AwaitDone() {
        QelTest::RecordedEvent done;
        return recorder_.WaitFor(MessageEvent::TransferDone, done, 20s) ? done.param1 : -1;
    }
    void SetFaults(const QelSim::Faults& faults) {
        bed_->Bridge(0).WithDevice([&](QelSim::Device& d) { d.SetFaults(faults); });
    }

    std::unique_ptr<QelTest::FtdiBed> bed_;
    QelTest::EventRecorder recorder_;
};

TEST_F(FtdiConnection, OpeningPurgesAndShortensTheLatencyTimerAndClosingGivesTheChipBack) {
    Open();
    const QelSim::FtdiChipState chip = bed_->Bridge(0).ChipState();
    EXPECT_EQ(chip.latency_ms, 1u);
    EXPECT_GE(chip.purges_to_host, 1u);
    EXPECT_GE(chip.purges_from_host, 1u);
    EXPECT_TRUE(bed_->Claimed(0));
    EXPECT_EQ(bed_->KernelDriver(0), "");

    bed_->Manager().Disconnect();
    EXPECT_FALSE(bed_->Manager().IsOpen());
    EXPECT_FALSE(bed_->Claimed(0));
    EXPECT_EQ(bed_->KernelDriver(0), "ftdi_sio");
    // The closing report went out before the chip was let go.
    EXPECT_EQ(bed_->Device(0).by_type[0x19], 1u);
}

TEST_F(FtdiConnection, AnswersSpreadOverManyPacketsReachTheParserWithoutStatusBytes) {
    Open("UlixP0002");
    // Twenty answers sent at once fill many 64-byte packets, each with its
    // own two status bytes; any of those bytes left in would break a frame.
    std::vector<int> ids;
    for (int i = 0; i < 20; ++i) ids.push_back(bed_->Manager().Send(SerialRead()));
    ASSERT_TRUE(recorder_.WaitForCount(MessageEvent::ResponseOk, ids.size(), 10s));
    const std::string serial = "UlixP0002";
    for (const int id : ids) {
        const Qel::DeviceReport answer = bed_->Manager().Response(id);
        ASSERT_TRUE(answer.IsComplete());
        EXPECT_FALSE(answer.HasCrcError());
        const Bytes payload = answer.Payload();
        EXPECT_EQ(std::string(payload.begin(), payload.begin() + static_cast<long>(serial.size())), serial);
    }
    EXPECT_EQ(recorder_.Count(MessageEvent::UnexpectedChar), 0u);
}

TEST_F(FtdiConnection, AWriteTheChipDoesNotTakeTimesOutAndIsFollowedBy73ZeroBytes) {
    // A long send timeout here only so that the test surely ends the stall
    // while the first zero byte is still waiting.
    Qel::FtdiTimings timings = QelTest::ShortFtdiTimings();
    timings.send_timeout_ms = 500;
    Open("QelC0001", timings);
    const auto before = bed_->Usb(0);
    bed_->Bridge(0).SetOutStalled(true);
    const auto start = std::chrono::steady_clock::now();
    const int id = bed_->Manager().Send(SerialRead());
    // The report is given up once the host cancels it; the stall then ends,
    // so the first zero byte, held meanwhile, and all after it go through.
    ASSERT_TRUE(QelTest::WaitFor([&] { return bed_->Usb(0).discarded > before.discarded; }, 5s));
    bed_->Bridge(0).SetOutStalled(false);

    QelTest::RecordedEvent timed_out;
    ASSERT_TRUE(recorder_.WaitFor(MessageEvent::SendTimedOut, timed_out, 5s));
    EXPECT_EQ(timed_out.param1, id);
    EXPECT_GE(timed_out.when - start, 500ms);
    EXPECT_EQ(bed_->Manager().StatusOf(id), MessageStatus::TIMEOUT_ON_SEND);
    EXPECT_EQ(recorder_.Count(MessageEvent::SendFailed), 0u);
    // The device got nothing but the zeros, which its parser passes over.
    EXPECT_EQ(bed_->SkippedBytes(0), 73u);
    EXPECT_EQ(bed_->Device(0).messages, 0u);
    EXPECT_EQ(bed_->Usb(0).discarded - before.discarded, 1u);

    // The connection goes on.
    EXPECT_TRUE(bed_->Manager().SendAndWait(SerialRead()).IsComplete());
}

TEST_F(FtdiConnection, ZeroBytesStopWhenTheChipTakesNoneOfThem) {
    Open();
    const auto before = bed_->Usb(0);
    bed_->Bridge(0).SetOutStalled(true);
    const auto start = std::chrono::steady_clock::now();
    const int id = bed_->Manager().Send(SerialRead());
    QelTest::RecordedEvent timed_out;
    ASSERT_TRUE(recorder_.WaitFor(MessageEvent::SendTimedOut, timed_out, 5s));
    EXPECT_EQ(timed_out.param1, id);
    EXPECT_EQ(bed_->Manager().StatusOf(id), MessageStatus::TIMEOUT_ON_SEND);
    // The report's timeout and one zero byte's, not 73 of them.
    EXPECT_LT(timed_out.when - start, 1s);
    EXPECT_EQ(bed_->Usb(0).discarded - before.discarded, 2u);
    bed_->Bridge(0).SetOutStalled(false);
    EXPECT_EQ(bed_->SkippedBytes(0), 0u);
}

TEST_F(FtdiConnection, MemoryTransfersInReportBlocks) {
    Open();
    Bytes original(100);
    for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto block = [&](std::uint32_t index) {
        return bed_->Bridge(0).WithDevice([index](QelSim::Device& d) { return d.MemoryBlock(index); });
    };

    {
        SCOPED_TRACE("100 bytes to the device at address 8: two blocks, the second padded");
        Qel::TransferData data(original.begin(), original.end());
        ASSERT_TRUE(bed_->Manager().TransferToDevice(data, 8, 0, nullptr));
        EXPECT_EQ(AwaitDone(), 128);
        Bytes padded = original;
        padded.resize(128, 0);
        EXPECT_EQ(block(0), Bytes(padded.begin(), padded.begin() + 64));
        EXPECT_EQ(block(1), Bytes(padded.begin() + 64, padded.end()));
        EXPECT_EQ(bed_->Device(0).by_type[0x12], 2u);
    }
    {
        SCOPED_TRACE("address 4: refused, no event, nothing sent");
        recorder_.Clear();
        const auto sent = bed_->Device(0).messages;
        Qel::TransferData data(original.begin(), original.end());
        EXPECT_FALSE(bed_->Manager().TransferToDevice(data, 4, 0, nullptr));
        EXPECT_TRUE(recorder_.Events().empty());
        EXPECT_EQ(bed_->Device(0).messages, sent);
    }
    {
        SCOPED_TRACE("100 bytes from the device: a set-up report, then blocks of 64 and 36");
        recorder_.Clear();
        const auto setups = bed_->Device(0).by_type[0x15];
        Qel::TransferData data;
        ASSERT_TRUE(bed_->Manager().TransferFromDevice(data, 0, 100, 300, nullptr));
        EXPECT_EQ(AwaitDone(), 100);
        EXPECT_EQ(bed_->Device(0).by_type[0x15], setups + 1);
        Bytes expected = block(0);
        const Bytes second = block(1);
        expected.insert(expected.end(), second.begin(), second.begin() + 36);
        EXPECT_EQ(Bytes(data.begin(), data.end()), expected);
    }
    {
        SCOPED_TRACE("the second block goes unanswered: the transfer ends with the first");
        recorder_.Clear();
        QelSim::Faults faults;
        faults.silent_from_message = bed_->Device(0).messages + 2;
        SetFaults(faults);
        Qel::TransferData data(original.begin(), original.end());
        ASSERT_TRUE(bed_->Manager().TransferToDevice(data, 0, 0, nullptr));
        EXPECT_EQ(AwaitDone(), 64);
        EXPECT_EQ(recorder_.Count(MessageEvent::TransferFailed), 0u);
        SetFaults({});
    }
}

TEST_F(FtdiConnection, UnpluggedWhileOpenEndsInFailuresAndDisconnectReturns) {
    Open();
    ASSERT_TRUE(bed_->Manager().SendAndWait(SerialRead()).IsComplete());
    bed_->Bridge(0).Unplug();
    // A chip that is gone is a lost connection: nothing is answered, and
    // nothing more can be sent.
    const Qel::DeviceReport answer = bed_->Manager().SendAndWait(SerialRead());
    EXPECT_FALSE(answer.IsComplete());
    QelTest::RecordedEvent lost;
    EXPECT_TRUE(recorder_.WaitFor(MessageEvent::ConnectionLost, lost, 5s));
    EXPECT_FALSE(bed_->Manager().IsOpen());
    EXPECT_EQ(bed_->Manager().Send(SerialRead()), -1);
    const auto start = std::chrono::steady_clock::now();
    bed_->Manager().Disconnect();
    EXPECT_FALSE(bed_->Manager().IsOpen());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Nothing left to find.
    EXPECT_TRUE(bed_->Manager().Discover({}).empty());
}

}  // namespace
