// Bulk transfers: CM_ENET's TransferToDevice/TransferFromDevice through its
// TransferWorker, and the TFTP client against the simulated system's server
// with its faults switched on.
#include <chrono>
#include <numeric>

#include "tests/transports/ethernet/EnetFixture.h"
#include "tests/transports/ethernet/TransferFile.h"
#include "transports/ethernet/TftpClient.h"

using namespace std::chrono_literals;
using Qel::MessageEvent;

namespace {

// Byte i is i*7 + i/251 truncated to a byte; the i/251 term breaks the 256-byte period, so a block
// written at the wrong offset shows: byte 512 is (3584 + 2) mod 256 = 2, while byte 0 is 0.
std::vector<std::uint8_t> Pattern(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

class EnetTransfer : public QelTest::EnetFixture {
protected:
    // Builds a one-device network, connects the manager by serial number and returns that system's
    // TFTP server, so a test can place files on it or inspect what arrived.
    QelSim::TftpServer& OpenSystem(QelSim::NetworkOptions options = Serial("SN-1")) {
        BuildNetwork(1);
        auto& sim = AddSystem(0, options);
        Manager().Connect("SN-1");
        EXPECT_TRUE(Manager().IsOpen());
        return sim.FrontEnd().Tftp();
    }

    // TransferDone's parameter, or -1 when it did not come.
    int AwaitDone() {
        QelTest::RecordedEvent done;
        return recorder_.WaitFor(MessageEvent::TransferDone, done, 20s) ? done.param1 : -1;
    }

    // The device's address as a socket address, for driving a TftpClient directly, without
    // CM_ENET.
    sockaddr_in Device() { return QelTest::Network::Address(network_->Device().device_address); }
};

TEST_F(EnetTransfer, ToDevicePadsToWholeBlocksAndEndsWithAnEmptyOne) {
    struct Case {
        std::size_t size;
        std::size_t padded;
        int blocks;  // DATA packets, the closing empty one included
    };
    // padded is the size rounded up to a multiple of 512, at least one block; blocks is padded /
    // 512 plus the closing empty block: 1000 becomes 1024 in two full blocks and then the empty
    // one, 3; 0 becomes one zero block plus the empty one, 2.
    for (const Case c : {Case{1000, 1024, 3}, Case{0, 512, 2}, Case{512, 512, 2}, Case{513, 1024, 3}}) {
        SCOPED_TRACE(c.size);
        auto& tftp = OpenSystem();
        const auto original = Pattern(c.size);
        Qel::TransferData data(original.begin(), original.end());
        ASSERT_TRUE(Manager().TransferToDevice(data, 0, 0, QelTest::kTransferIdentifier));
        EXPECT_EQ(AwaitDone(), static_cast<int>(c.padded));
        EXPECT_EQ(recorder_.Count(MessageEvent::TransferFailed), 0u);
        auto expected = original;
        expected.resize(c.padded, 0);
        EXPECT_EQ(tftp.File(QelTest::kTransferFile), expected);
        const auto blocks = tftp.DataBlocksReceived();
        EXPECT_EQ(static_cast<int>(blocks.size()), c.blocks);
        // Each block arriving exactly once shows that nothing was sent again.
        for (const auto& [block, count] : blocks) EXPECT_EQ(count, 1) << "block " << block;
        TearDown();
        recorder_.Clear();
    }
}

TEST_F(EnetTransfer, FromDeviceReadsTheWholeArea) {
    // Sizes that end on a short block, end exactly on a block boundary, fit in one block, and are
    // empty.
    for (const std::size_t size : {1124u, 1024u, 100u, 0u}) {
        SCOPED_TRACE(size);
        auto& tftp = OpenSystem();
        tftp.SetFile(QelTest::kTransferFile, Pattern(size));
        // The buffer starts with bytes in it, so the comparison below shows that the read replaces
        // them rather than appending.
        Qel::TransferData data{9, 9, 9};
        ASSERT_TRUE(Manager().TransferFromDevice(data, 0, 0, 0, QelTest::kTransferIdentifier));
        EXPECT_EQ(AwaitDone(), static_cast<int>(size));
        EXPECT_EQ(recorder_.Count(MessageEvent::TransferFailed), 0u);
        EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), Pattern(size));
        TearDown();
        recorder_.Clear();
    }
}

// A read of an area the server does not have ends with TransferFailed and then TransferDone with 0
// bytes, as the last two events in that order.
TEST_F(EnetTransfer, AMissingAreaFailsThenIsDone) {
    OpenSystem();
    Qel::TransferData data;
    ASSERT_TRUE(Manager().TransferFromDevice(data, 0, 0, 0, QelTest::kTransferIdentifier));
    EXPECT_EQ(AwaitDone(), 0);
    const auto events = recorder_.Events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2].event, MessageEvent::TransferFailed);
    EXPECT_EQ(events.back().event, MessageEvent::TransferDone);
}

// The TFTP client against the simulated server's faults. Table: the fault
// switch, whether it is a read (Get) or a write (Put).
TEST_F(EnetTransfer, TheClientSurvivesServerFaults) {
    struct Case {
        const char* what;
        // A pointer to a member of the options, so one loop can switch on whichever fault a row
        // names.
        unsigned QelSim::NetworkOptions::*fault;
        bool read;
    };
    const Case cases[] = {
        {"duplicate DATA block", &QelSim::NetworkOptions::tftp_duplicate_block, true},
        {"duplicate ACK", &QelSim::NetworkOptions::tftp_duplicate_block, false},
        {"lost ACK of a read", &QelSim::NetworkOptions::tftp_ignore_ack, true},
        {"stray DATA from another port", &QelSim::NetworkOptions::tftp_stray_after_block, true},
        {"stray ACK from another port", &QelSim::NetworkOptions::tftp_stray_after_block, false},
    };
    // Four whole blocks plus 77 bytes: a read takes five DATA blocks, the last one short.
    const auto content = Pattern(512 * 4 + 77);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BuildNetwork(1);
        auto options = Serial("SN-1");
        // Every row gives its chosen fault field the same value, 2.
        options.*c.fault = 2;
        auto& tftp = AddSystem(0, options).FrontEnd().Tftp();
        // A 300 ms client timeout keeps the retries that the faults trigger short.
        Qel::TftpClient client(Device(), 300ms);
        if (c.read) {
            tftp.SetFile(QelTest::kTransferFile, content);
            std::deque<std::uint8_t> data;
            ASSERT_TRUE(client.Get(QelTest::kTransferFile, data));
            EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), content);
        } else {
            auto padded = content;
            // A write is padded to five whole blocks, 2560 bytes, and the server must hold exactly
            // that, each DATA block received once despite the fault.
            padded.resize(512 * 5, 0);
            ASSERT_TRUE(client.Put(std::deque<std::uint8_t>(padded.begin(), padded.end()), QelTest::kTransferFile));
            EXPECT_EQ(tftp.File(QelTest::kTransferFile), padded);
            for (const auto& [block, count] : tftp.DataBlocksReceived()) {
                EXPECT_EQ(count, 1) << "DATA " << block << " sent more than once";
            }
        }
    }
}

TEST_F(EnetTransfer, MoreThan65535BlocksWrapTheBlockNumber) {
    BuildNetwork(1);
    auto& tftp = AddSystem(0, Serial("SN-1")).FrontEnd().Tftp();
    // 65536 whole blocks plus 300 bytes take 65537 DATA blocks, more than a 16-bit block number
    // counts, so both the read and the write must carry on past block 65535.
    const auto content = Pattern(512 * 65536 + 300);
    {
        Qel::TftpClient client(Device());
        tftp.SetFile(QelTest::kTransferFile, content);
        std::deque<std::uint8_t> data;
        ASSERT_TRUE(client.Get(QelTest::kTransferFile, data));
        // std::equal compares the deque with the vector directly, with no copy of the 32 MiB.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), content.begin(), content.end()));
    }
    {
        Qel::TftpClient client(Device());
        auto padded = content;
        padded.resize(512 * 65537, 0);
        // A second identifier, so the write does not replace the file the read used.
        const std::string other = "ffeeddccbbaa99887766554433221100";
        ASSERT_TRUE(client.Put(std::deque<std::uint8_t>(padded.begin(), padded.end()), other));
        EXPECT_EQ(tftp.File(other), padded);
    }
}

}  // namespace
