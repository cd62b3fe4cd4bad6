// Memory transfers as 64-byte report blocks, through the shared transfer
// worker, against the simulated system on the loopback transport: what goes
// on the wire, what TransferDone reports, and how a lost block ends it.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>

#include <chrono>
#include <memory>
#include <vector>

#include "messaging/ReportBlockTransfer.h"
#include "messaging/TransferWorker.h"
#include "sim/Frame.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/LoopbackTransport.h"
#include "tests/support/SimPeer.h"

namespace {

using namespace std::chrono_literals;
using Qel::MessageEvent;
using Bytes = std::vector<std::uint8_t>;

// The loopback transport with block transfers, as the FTDI and serial
// managers have them: the engine starts the worker after its own threads.
class BlockTransport : public QelTest::LoopbackTransport {
public:
    // The worker reports progress by raising events on the transport, so TransferDone and
    // TransferBusy reach any of its subscribers.
    explicit BlockTransport(std::shared_ptr<QelTest::IPeer> peer, Times times)
        : LoopbackTransport(std::move(peer), times),
          worker_([this](int event, int param) { RaiseEvent(event, param); }, false),
          blocks_(*this, worker_) {
        SetMemoryTransfer(blocks_);
    }
    // Disconnecting in the derived destructor's body stops transfers while worker_ and blocks_
    // still exist, since members are destroyed before the base destructor runs.
    ~BlockTransport() override { Disconnect(); }

private:
    Qel::TransferWorker worker_;
    Qel::ReportBlockTransfer blocks_;
};

class ReportBlockTransferTest : public ::testing::Test {
protected:
    void Open(QelSim::Faults faults = {}) {
        // Logging is switched off for these tests and switched back on in TearDown.
        boost::log::core::get()->set_logging_enabled(false);
        peer_ = std::make_shared<QelTest::SimPeer>(QelSim::DefaultProfile(), faults);
        QelTest::LoopbackTimes times;
        // A short response timeout keeps the lost-answer test quick; long retention keeps frames
        // available for inspection.
        times.response_timeout_ms = 300;
        times.retention_ms = 2000;
        manager_ = std::make_unique<BlockTransport>(peer_, times);
        // Subscribed before Connect so that no event is missed.
        recorder_.SubscribeAll(*manager_);
        manager_->Connect("port");
        ASSERT_TRUE(manager_->IsOpen());
    }
    void TearDown() override {
        if (manager_) {
            // Disconnect comes before unsubscribing so events raised while closing still reach the
            // recorder.
            manager_->Disconnect();
            recorder_.UnsubscribeAll(*manager_);
        }
        // Other tests of this program read the log.
        boost::log::core::get()->set_logging_enabled(true);
    }
    int AwaitDone() {
        QelTest::RecordedEvent done;
        // Generous: 65537 blocks under ThreadSanitizer on a busy machine take long.
        return recorder_.WaitFor(MessageEvent::TransferDone, done, 240s) ? done.param1 : -1;
    }
    // Host frames of report type 0x12 (blocks), decoded.
    std::vector<QelSim::HostFrame> BlockFrames() {
        std::vector<QelSim::HostFrame> frames;
        for (const Bytes& bytes : manager_->HostFrames()) {
            // A fresh decoder for each recorded write, so one write's leftovers cannot run into
            // the next.
            QelSim::HostFrameDecoder decoder;
            for (const QelSim::HostFrame& f : decoder.Feed(bytes)) {
                if (f.ReportType() == 0x12) frames.push_back(f);
            }
        }
        return frames;
    }

    std::shared_ptr<QelTest::SimPeer> peer_;
    std::unique_ptr<BlockTransport> manager_;
    QelTest::EventRecorder recorder_;
};

TEST_F(ReportBlockTransferTest, ToDevicePadsToWholeBlocksNumberedFromZero) {
    Open();
    Bytes original(100);
    for (std::size_t i = 0; i < original.size(); ++i) original[i] = static_cast<std::uint8_t>(i + 1);
    Qel::TransferData data(original.begin(), original.end());
    ASSERT_TRUE(manager_->TransferToDevice(data, 8, 0, nullptr));
    // 100 bytes are padded to 128, two 64-byte blocks, and Done reports the padded 128.
    EXPECT_EQ(AwaitDone(), 128);
    const auto frames = BlockFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].addr, 0);
    EXPECT_EQ(frames[1].addr, 1);
    Bytes expected = original;
    // The padding the device must have stored is zeros.
    expected.resize(128, 0);
    const Bytes stored0 = peer_->WithDevice([](QelSim::Device& d) { return d.MemoryBlock(0); });
    const Bytes stored1 = peer_->WithDevice([](QelSim::Device& d) { return d.MemoryBlock(1); });
    EXPECT_EQ(stored0, Bytes(expected.begin(), expected.begin() + 64));
    EXPECT_EQ(stored1, Bytes(expected.begin() + 64, expected.end()));
}

TEST_F(ReportBlockTransferTest, ToDeviceOffAnEightByteBoundaryIsRefusedQuietly) {
    Open();
    Qel::TransferData data(100, 0x11);
    // An offset of 4 is off an eight-byte boundary, so the call fails at once: no events, no
    // frames, and the data untouched.
    EXPECT_FALSE(manager_->TransferToDevice(data, 4, 0, nullptr));
    EXPECT_EQ(data.size(), 100u);
    EXPECT_TRUE(recorder_.Events().empty());
    EXPECT_TRUE(BlockFrames().empty());
    // The refusal left the worker free.
    EXPECT_TRUE(manager_->TransferToDevice(data, 0, 0, nullptr));
    EXPECT_EQ(AwaitDone(), 128);
}

TEST_F(ReportBlockTransferTest, FromDeviceSetsUpThenReadsBlocksOfTheRequestedLength) {
    Open();
    Qel::TransferData data{9, 9, 9};
    // The transfer reads 100 bytes with 0x40 as the set-up address, in blocks of 64 and then 36.
    ASSERT_TRUE(manager_->TransferFromDevice(data, 0, 100, 0x40, nullptr));
    EXPECT_EQ(AwaitDone(), 100);
    EXPECT_EQ(data.size(), 100u) << "the caller's bytes are replaced";
    const auto frames = BlockFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].len, 64);
    EXPECT_EQ(frames[1].len, 36);
    QelSim::HostFrameDecoder decoder;
    // The first host write is the set-up report of type 0x15 carrying the address 0x40.
    const auto first = decoder.Feed(manager_->HostFrames().front());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].ReportType(), 0x15);
    EXPECT_EQ(first[0].addr, 0x40);
    EXPECT_EQ(first[0].len, 49);
    EXPECT_EQ(first[0].context, 2);
}

TEST_F(ReportBlockTransferTest, ALostBlockEndsTheTransferWithWhatWasMoved) {
    QelSim::Faults faults;
    faults.drop_every = 3;  // set-up, first block, then the second block's answer is lost
    Open(faults);
    Qel::TransferData data;
    ASSERT_TRUE(manager_->TransferFromDevice(data, 0, 200, 0, nullptr));
    // Only the first block's 64 bytes count; the transfer ends with TransferDone rather than
    // TransferFailed.
    EXPECT_EQ(AwaitDone(), 64);
    EXPECT_EQ(recorder_.Count(MessageEvent::TransferFailed), 0u) << "only the bytes moved tell";
}

TEST_F(ReportBlockTransferTest, BlocksPastTheFirst65536CarryTheHighIndexBitsInContext) {
    Open();
    // 65537 blocks, one more than a 16-bit address can number.
    Qel::TransferData data(65537u * 64u, 0x5A);
    ASSERT_TRUE(manager_->TransferToDevice(data, 0, 0, nullptr));
    EXPECT_EQ(AwaitDone(), 65537 * 64);
    const auto frames = BlockFrames();
    ASSERT_EQ(frames.size(), 65537u);
    // Block 65535 fits ADDR 0xFFFF with context 0; block 65536 wraps ADDR to 0 and puts 1 in
    // context, so the index is context × 65536 + addr.
    EXPECT_EQ(frames[65535].addr, 0xFFFF);
    EXPECT_EQ(frames[65535].context, 0);
    EXPECT_EQ(frames[65536].addr, 0);
    EXPECT_EQ(frames[65536].context, 1);
}

TEST_F(ReportBlockTransferTest, ASecondTransferWhileOneRunsIsBusy) {
    Open();
    // 200 blocks, long enough to still be running when the second request comes.
    Qel::TransferData first(64 * 200, 1);
    Qel::TransferData second{1, 2, 3};
    ASSERT_TRUE(manager_->TransferToDevice(first, 0, 0, nullptr));
    EXPECT_FALSE(manager_->TransferFromDevice(second, 0, 64, 0, nullptr));
    EXPECT_EQ(second.size(), 3u);
    // The refusal raises TransferBusy once with parameter -1 and leaves the second transfer's data
    // unchanged.
    EXPECT_EQ(recorder_.Count(MessageEvent::TransferBusy, -1), 1u);
    EXPECT_EQ(AwaitDone(), 64 * 200);
}

}  // namespace
