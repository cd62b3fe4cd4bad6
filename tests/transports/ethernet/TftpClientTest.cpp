// TftpClient against the Debian tftpd-hpa server, run in the foreground
// inside a device namespace; files are compared byte for byte.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <random>

#include "tests/transports/ethernet/Network.h"
#include "tests/transports/ethernet/PacketLoss.h"
#include "tests/transports/ethernet/TransferFile.h"
#include "transports/ethernet/TftpClient.h"

using namespace std::chrono_literals;

namespace {

// The same seed always gives the same bytes, since mt19937 is fully determined by its seed; each
// engine value is cut to its low 8 bits. The tests seed by size, so each size gets its own content
// and a failure repeats exactly.
std::vector<std::uint8_t> RandomBytes(std::size_t count, unsigned seed) {
    std::mt19937 engine(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(engine());
    return bytes;
}

// Runs in.tftpd in the device namespace and moves the test thread into the host namespace, so
// every client socket opened in a test talks across the veth link.
class TftpdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QelTest::ProcessIsolated()) << QelTest::IsolationError();
        network_ = std::make_unique<QelTest::Network>(1);
        // The server drops to user nobody (-u nobody) and, with -c, creates uploaded files, so the
        // served folder must be writable by everyone.
        ASSERT_EQ(chmod(dir_.Path().c_str(), 0777), 0);
        const std::string device = network_->Device().device_address;
        tftpd_ = std::make_unique<QelTest::BackgroundProcess>(
            *network_->Device().ns,
            std::vector<std::string>{"/usr/sbin/in.tftpd", "-L", "-a", device + ":69", "-s", "-c", "-p", "-U", "000",
                                     "-u", "nobody", "-T", "300000", dir_.Path()});
        // Entering the host namespace only after the server listens keeps a first request from
        // reaching a port nothing is bound to yet.
        ASSERT_TRUE(tftpd_->WaitForPort("udp", 69)) << tftpd_->Output();
        inside_ = std::make_unique<QelTest::ScopedNetNs>(network_->Host());
        server_ = QelTest::Network::Address(device);
    }

    // Undoes SetUp in reverse: the thread leaves the host namespace before the server stops. dir_
    // and network_ go later with the members, the folder before the namespaces.
    void TearDown() override {
        inside_.reset();
        tftpd_.reset();
    }

    std::string PathOf(const std::string& name) const { return dir_.Path() + "/" + name; }

    // 0666 lets the server, running as nobody, read the file and overwrite it; the chmod result is
    // not checked.
    void Provide(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        QelTest::WriteFileBytes(PathOf(name), bytes);
        chmod(PathOf(name).c_str(), 0666);
    }

    std::unique_ptr<QelTest::Network> network_;
    QelTest::TempDir dir_;
    std::unique_ptr<QelTest::BackgroundProcess> tftpd_;
    std::unique_ptr<QelTest::ScopedNetNs> inside_;
    sockaddr_in server_{};
};

// Each of the 16 bytes becomes two lower-case hex digits, 32 characters in all; 0xAA gives "aa".
TEST(TftpFileName, IsTheIdentifierInLowerCaseHex) {
    const std::uint8_t id[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    EXPECT_EQ(Qel::TftpClient::FileName(id), QelTest::kTransferFile);
}

// Opcode as two big-endian bytes, the name, a NUL, "octet", a NUL: "ab" gives 2 + 2 + 1 + 5 + 1 =
// 11 bytes. A name too long for one request gives an empty packet rather than a truncated one.
TEST(TftpRequestPacket, HoldsNameAndModeAndRefusesOversizedNames) {
    const auto rrq = Qel::TftpRequest(1, "ab");
    const std::vector<std::uint8_t> expected{0, 1, 'a', 'b', 0, 'o', 'c', 't', 'e', 't', 0};
    EXPECT_EQ(rrq, expected);
    EXPECT_TRUE(Qel::TftpRequest(2, std::string(1024, 'x')).empty());
}

// What the client makes of each datagram, without a socket: the packets a
// device may send, well-formed or not.
TEST(TftpSteps, DownloadTakesBlocksInOrderAndRefusesWhatCannotBelong) {
    using Qel::TftpStep;
    // A DATA packet: opcode 3, the block number big-endian, then `size` filler bytes.
    const auto data = [](std::uint16_t block, std::size_t size) {
        std::vector<std::uint8_t> packet{0, 3, static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
        packet.resize(4 + size, 0xA5);
        return packet;
    };
    struct Case {
        const char* what;
        std::vector<std::vector<std::uint8_t>> packets;
        TftpStep last_step;
        std::size_t bytes;
    };
    // A block shorter than 512 ends the transfer: 512 + 7 = 519 bytes, Finished. A 513-byte
    // payload cannot be TFTP data, so it fails instead of being ignored.
    const Case cases[] = {
        {"two blocks", {data(1, 512), data(2, 7)}, TftpStep::Finished, 519},
        {"duplicate ignored", {data(1, 512), data(1, 512)}, TftpStep::Ignore, 512},
        {"block from the future ignored", {data(2, 10)}, TftpStep::Ignore, 0},
        {"oversized block", {data(1, 513)}, TftpStep::Failed, 0},
        {"error packet", {{0, 5, 0, 1, 'x', 0}}, TftpStep::Failed, 0},
        {"data without a block number", {{0, 3, 0}}, TftpStep::Failed, 0},
        {"one byte", {{3}}, TftpStep::Ignore, 0},
        {"empty", {{}}, TftpStep::Ignore, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Qel::TftpDownload download;
        std::deque<std::uint8_t> file;
        // Every case has at least one packet, so this starting value is always overwritten.
        TftpStep step = TftpStep::Ignore;
        for (const auto& packet : c.packets) step = download.OnPacket(packet, file);
        EXPECT_EQ(step, c.last_step);
        EXPECT_EQ(file.size(), c.bytes);
    }
    // Upload: only the ACK of the block just sent moves on.
    const std::vector<std::uint8_t> ack1{0, 4, 0, 1};
    // Arguments: the packet, the number of the block just sent, and whether that block was the
    // last.
    EXPECT_EQ(Qel::TftpUploadStep(ack1, 1, false), TftpStep::Next);
    EXPECT_EQ(Qel::TftpUploadStep(ack1, 1, true), TftpStep::Finished);
    EXPECT_EQ(Qel::TftpUploadStep(ack1, 2, false), TftpStep::Ignore);
    EXPECT_EQ(Qel::TftpUploadStep(std::vector<std::uint8_t>{0, 4, 0}, 1, false), TftpStep::Ignore);
    EXPECT_EQ(Qel::TftpUploadStep(std::vector<std::uint8_t>{0, 5, 0, 1}, 1, false), TftpStep::Failed);
}

TEST_F(TftpdTest, PutWritesTheFileByteForByte) {
    // 512 and 1024 are whole blocks, so under TFTP the transfer must end with an empty block; 512
    // * 130 runs past a hundred blocks.
    for (const std::size_t size : {512u, 1024u, 512u * 130u}) {
        SCOPED_TRACE(size);
        const auto bytes = RandomBytes(size, static_cast<unsigned>(size));
        Qel::TftpClient client(server_, 1000ms);
        ASSERT_TRUE(client.Put(std::deque<std::uint8_t>(bytes.begin(), bytes.end()), QelTest::kTransferFile));
        EXPECT_EQ(QelTest::ReadFileBytes(PathOf(QelTest::kTransferFile)), bytes);
    }
}

TEST_F(TftpdTest, GetReadsTheFileByteForByte) {
    // 0 is a lone empty block; 1124 is two full blocks and 100 bytes; 512 * 130 + 7 ends on a
    // 7-byte block.
    for (const std::size_t size : {0u, 100u, 512u, 1024u, 1124u, 512u * 130u + 7u}) {
        SCOPED_TRACE(size);
        const auto bytes = RandomBytes(size, static_cast<unsigned>(size) + 1);
        Provide(QelTest::kTransferFile, bytes);
        Qel::TftpClient client(server_, 1000ms);
        std::deque<std::uint8_t> data{1, 2, 3};  // cleared by Get
        ASSERT_TRUE(client.Get(QelTest::kTransferFile, data));
        EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), bytes);
    }
}

TEST_F(TftpdTest, GetOfAMissingFileFailsOnTheServersError) {
    Qel::TftpClient client(server_, 1000ms);
    std::deque<std::uint8_t> data;
    const auto start = std::chrono::steady_clock::now();
    // No file of this name was provided, so the server answers with an ERROR packet.
    EXPECT_FALSE(client.Get("ffffffffffffffffffffffffffffffff", data));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);  // the ERROR, not a timeout
    EXPECT_TRUE(data.empty());
}

TEST_F(TftpdTest, GetRepeatsALostReadRequest) {
    const auto bytes = RandomBytes(700, 3);
    Provide(QelTest::kTransferFile, bytes);
    // RRQ: 2 + 32 + 1 + 5 + 1 bytes of TFTP, 28 of headers.
    QelTest::DropFirstDatagram(*network_->Device().ns, "udp dport 69", 28 + 41);
    Qel::TftpClient client(server_, 300ms);
    std::deque<std::uint8_t> data;
    ASSERT_TRUE(client.Get(QelTest::kTransferFile, data));
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), bytes);
}

TEST_F(TftpdTest, GetRecoversFromALostAck) {
    const auto bytes = RandomBytes(512 * 3 + 10, 4);
    Provide(QelTest::kTransferFile, bytes);
    // Drops the client's first ACK of block 2 (opcode 4, block 2, 32 bytes of IP). The file is
    // four blocks, so the client must cope with block 2 arriving again.
    QelTest::DropFirstDatagram(*network_->Device().ns, QelTest::TftpOpcodeAndBlock(4, 2), 28 + 4);
    Qel::TftpClient client(server_, 300ms);
    std::deque<std::uint8_t> data;
    ASSERT_TRUE(client.Get(QelTest::kTransferFile, data));
    EXPECT_EQ(std::vector<std::uint8_t>(data.begin(), data.end()), bytes);
}

TEST_F(TftpdTest, PutFailsWithinItsTimeoutWhenAnAckIsLost) {
    const auto bytes = RandomBytes(512 * 3, 5);
    // Every copy: the server repeats its ACK after its own timeout, which
    // would otherwise race with the client's.
    QelTest::DropFirstDatagram(network_->Host(), QelTest::TftpOpcodeAndBlock(4, 2), 28 + 4, true);
    Qel::TftpClient client(server_, 300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Put(std::deque<std::uint8_t>(bytes.begin(), bytes.end()), QelTest::kTransferFile));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(TftpdTest, GetGivesUpAfterTwoTimeoutsWhenNoServerAnswers) {
    // With the server stopped, no request is ever answered; the 400 ms floor is two 200 ms
    // timeouts.
    tftpd_->Stop();
    Qel::TftpClient client(server_, 200ms);
    std::deque<std::uint8_t> data;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Get(QelTest::kTransferFile, data));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 5s);
}

}  // namespace
