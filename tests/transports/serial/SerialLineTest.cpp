// SerialLine on a umockdev test bed's ttyUSB0, whose node is a
// pseudo-terminal: the real open path with the device side in the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <numeric>
#include <string>
#include <vector>

#include "sim/Frame.h"
#include "tests/sim/SimHost.h"
#include "tests/support/umockdev/UmockdevPreload.h"
#include "tests/transports/serial/FdSimServer.h"
#include "transports/serial/SerialLine.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The path the host opens; with the umockdev preload checked in SetUp it reaches the bed's
// emulated tty, whose other end is device_side_.
constexpr const char* kNode = "/dev/ttyUSB0";
// ID, HDR, CONTEXT, LEN (2), ADDR (2) before the payload, CRC (2) after it.
constexpr std::size_t kFrameOverhead = 9;

// Each test gets a fresh bed holding one ttyUSB0 record; the host side is driven through
// SerialLine and the device side directly through device_side_, both from the test's own threads
// unless a server takes the device side.
class SerialLineTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QelTest::UmockdevPreloaded());
        bed_ = umockdev_testbed_new();
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(bed_,
                                                     "P: /devices/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0\n"
                                                     "N: ttyUSB0\n"
                                                     "E: SUBSYSTEM=tty\n"
                                                     "E: DEVNAME=/dev/ttyUSB0\n",
                                                     &error))
            << (error ? error->message : "");
        // Every later read and write "as the device" goes through this descriptor, so SetUp must
        // fail here rather than let the tests poll a negative descriptor.
        device_side_ = umockdev_testbed_get_dev_fd(bed_, kNode);
        ASSERT_GE(device_side_, 0);
    }
    void TearDown() override {
        if (bed_ != nullptr) g_object_unref(bed_);
    }

    // Everything the device side receives within `bound`, up to `count` bytes.
    Bytes DeviceReads(std::size_t count, std::chrono::milliseconds bound = 10s) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        // Ends on the third of three conditions reached first: `count` bytes, the deadline, or a
        // read that fails or returns nothing.
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{device_side_, POLLIN, 0};
            // A 100 ms poll keeps the deadline check responsive; a poll timeout or error only
            // loops back to that check.
            if (poll(&p, 1, 100) <= 0) continue;
            std::uint8_t buffer[512];
            // Asks for no more than is still wanted, so `got` never grows past `count`.
            const ssize_t n = read(device_side_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // Everything the host reads within `bound`, up to `count` bytes.
    static Bytes HostReads(Qel::SerialLine& line, std::size_t count, std::chrono::milliseconds bound = 10s) {
        Bytes got;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::uint8_t buffer[4096];
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            // Each Read waits at most 100 ms so the deadline is rechecked; TimedOut is retried,
            // while any other non-Ok status (woken, hung up, failed) ends the loop with what had
            // arrived.
            const Qel::LineResult r = line.Read(std::span(buffer, std::min(sizeof buffer, count - got.size())), 100ms);
            if (r.status == Qel::LineStatus::TimedOut) continue;
            if (r.status != Qel::LineStatus::Ok) break;
            got.insert(got.end(), buffer, buffer + r.count);
        }
        return got;
    }

    UMockdevTestbed* bed_ = nullptr;
    int device_side_ = -1;
};

// The index is truncated to a byte, so entries 0..255 hold 0x00..0xFF and entries 256..511 repeat
// them: bytes[256] is 0 again.
Bytes EveryByteValueTwice() {
    Bytes bytes(512);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
}

// The cooked settings are applied through a separate descriptor and that descriptor is closed
// before SerialLine opens, so Open itself must replace them.
TEST_F(SerialLineTest, EveryByteValueCrossesUnchangedBothWays) {
    // Whatever the port had before (here a cooked terminal with echo, CR/LF
    // translation and XON/XOFF), the line must be raw.
    termios cooked{};
    const int fd = open(kNode, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tcgetattr(fd, &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    cooked.c_iflag |= ICRNL | IXON | IXOFF;
    cooked.c_oflag |= OPOST | ONLCR;
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &cooked), 0);
    close(fd);

    Qel::SerialLine line;
    ASSERT_EQ(line.Open(kNode).status, Qel::SerialOpenStatus::Opened);
    const Bytes bytes = EveryByteValueTwice();

    const Qel::LineResult written = line.Write(bytes, 1000ms);
    EXPECT_EQ(written.status, Qel::LineStatus::Ok);
    EXPECT_EQ(written.count, bytes.size());
    // Asking for one byte more than was sent makes the read wait the full 500 ms; an echoed byte
    // or a CR added before each LF would show up as a longer or different vector.
    EXPECT_EQ(DeviceReads(bytes.size() + 1, 500ms), bytes);  // nothing extra (no echo, no CR added)

    // From the device side, every value, CR and XON/XOFF among them, must reach the host
    // unaltered, e.g. 0x0D not turned into 0x0A.
    ASSERT_EQ(write(device_side_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(HostReads(line, bytes.size()), bytes);
}

TEST_F(SerialLineTest, SimulatedSystemAnswersThroughTheLine) {
    Qel::SerialLine line;
    ASSERT_EQ(line.Open(kNode).status, Qel::SerialOpenStatus::Opened);
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.serial = "SN42";
    // A local, so it is stopped and joined when the test body ends, before TearDown releases the
    // bed under its descriptor.
    QelTest::FdSimServer server(device_side_, profile);

    // Four memory blocks carrying every byte value, written and read back:
    // control characters (XON, XOFF, CR, LF, ^C, ^D, DEL) are data here.
    for (std::uint16_t block = 0; block < 4; ++block) {
        Bytes payload(64);
        // Block k carries k*64 .. k*64+63, e.g. block 2 holds 128..191; the four blocks cover each
        // byte value once.
        std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(block * 64));
        const Bytes request = QelSimTest::Write(0x12, block, payload);
        ASSERT_EQ(line.Write(request, 1000ms).status, Qel::LineStatus::Ok);
        // The acknowledgement is read as a frame with no payload, exactly kFrameOverhead = 9
        // bytes, so no byte of a later answer is consumed here.
        const Bytes ack = HostReads(line, kFrameOverhead);
        ASSERT_TRUE(QelSim::DecodeDeviceFrame(ack)) << "block " << block;
    }
    for (std::uint16_t block = 0; block < 4; ++block) {
        ASSERT_EQ(line.Write(QelSimTest::Read(0x12, block, 64), 1000ms).status, Qel::LineStatus::Ok);
        // A 64-byte read answers with 64 + 9 = 73 bytes; reading exactly that many keeps the next
        // block's answer intact.
        const auto answer = QelSim::DecodeDeviceFrame(HostReads(line, 64 + kFrameOverhead));
        ASSERT_TRUE(answer) << "block " << block;
        Bytes expected(64);
        std::iota(expected.begin(), expected.end(), static_cast<std::uint8_t>(block * 64));
        EXPECT_EQ(answer->payload, expected);
    }
    ASSERT_EQ(line.Write(QelSimTest::Read(0x13, 0, 16), 1000ms).status, Qel::LineStatus::Ok);
    const auto serial = QelSim::DecodeDeviceFrame(HostReads(line, 16 + kFrameOverhead));
    ASSERT_TRUE(serial);
    // Only the first four payload bytes are compared, against the serial set in the profile above.
    EXPECT_EQ(std::string(serial->payload.begin(), serial->payload.begin() + 4), "SN42");
}

TEST_F(SerialLineTest, WriteEndsAtItsDeadlineOrWhenWokenWhileTheOtherSideDoesNotRead) {
    Qel::SerialLine line;
    ASSERT_EQ(line.Open(kNode).status, Qel::SerialOpenStatus::Opened);
    // 4 MiB of 0x55 that the device side never reads, so the terminal's buffer fills and the write
    // must stop partway.
    const Bytes lots(4 << 20, 0x55);  // far more than a terminal buffers
    const auto start = std::chrono::steady_clock::now();
    // Expected result: TimedOut with a count above zero but short of the whole buffer, returned no
    // earlier than 150 ms.
    const Qel::LineResult r = line.Write(lots, 150ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, Qel::LineStatus::TimedOut);
    EXPECT_GT(r.count, 0u);
    EXPECT_LT(r.count, lots.size());
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 10s);  // bounded, not stuck on the full buffer

    // With the buffer still full, a zero timeout makes one attempt and returns.
    EXPECT_EQ(line.Write(lots, 0ms).status, Qel::LineStatus::TimedOut);

    // A writer waiting for room leaves at once when woken.
    auto waiting = std::async(std::launch::async, [&] { return line.Write(lots, 60s); });
    // Confirms the writer is still blocked on the full buffer before Wake, so the Woken status
    // below comes from the wake and not from an early return.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    line.Wake();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().status, Qel::LineStatus::Woken);
}

TEST_F(SerialLineTest, ReadReturnsWhatArrivedAtOnceAndWakeEndsAWaitingRead) {
    Qel::SerialLine line;
    ASSERT_EQ(line.Open(kNode).status, Qel::SerialOpenStatus::Opened);
    std::uint8_t buffer[64];
    // Nothing has been written by the device yet, so a zero timeout reports TimedOut at once.
    EXPECT_EQ(line.Read(buffer, 0ms).status, Qel::LineStatus::TimedOut);

    ASSERT_EQ(write(device_side_, "abc", 3), 3);
    // A minute to wait, but three bytes are there: they come back at once.
    auto reading = std::async(std::launch::async, [&] { return line.Read(buffer, 60s); });
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    const Qel::LineResult got = reading.get();
    EXPECT_EQ(got.status, Qel::LineStatus::Ok);
    EXPECT_EQ(std::string(buffer, buffer + got.count), "abc");

    auto waiting = std::async(std::launch::async, [&] { return line.Read(buffer, 60s); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    line.Wake();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().status, Qel::LineStatus::Woken);
    // Wake stays set until the line is opened again.
    EXPECT_EQ(line.Read(buffer, 60s).status, Qel::LineStatus::Woken);
    ASSERT_EQ(line.Open(kNode).status, Qel::SerialOpenStatus::Opened);
    // Nothing was sent since the reopen, so TimedOut instead of Woken shows the reopen cleared the
    // wake.
    EXPECT_EQ(line.Read(buffer, 0ms).status, Qel::LineStatus::TimedOut);
}

// The test bed's own pseudo-terminal cannot be closed from outside, so this
// node is a link to one the test owns: closing its master is the unplug.
TEST(SerialLineHangUp, DeviceSideGoingAwayIsAHangUp) {
    // A separate bed, not the fixture's, since this node must lead to a pseudo-terminal the test
    // can close.
    UMockdevTestbed* bed = umockdev_testbed_new();
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(bed,
                                                 "P: /devices/usb1/1-1/1-1:1.0/ttyUSB1/tty/ttyUSB1\n"
                                                 "E: SUBSYSTEM=tty\n"
                                                 "E: DEVNAME=/dev/ttyUSB1\n",
                                                 &error))
        << (error ? error->message : "");
    // posix_openpt, grantpt and unlockpt give a master whose terminal path ptsname returns; the
    // link made below leads the bed's node there.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    gchar* root = umockdev_testbed_get_root_dir(bed);
    const std::string dev = std::string(root) + "/dev";
    g_free(root);
    // The bed's dev directory may not exist yet; an already existing one makes mkdir fail
    // harmlessly.
    mkdir(dev.c_str(), 0755);
    ASSERT_EQ(symlink(ptsname(master), (dev + "/ttyUSB1").c_str()), 0);

    Qel::SerialLine line;
    ASSERT_EQ(line.Open("/dev/ttyUSB1").status, Qel::SerialOpenStatus::Opened);
    std::uint8_t buffer[64];
    auto waiting = std::async(std::launch::async, [&] { return line.Read(buffer, 60s); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    // Closing the only master is the unplug; the read pending with a 60 s timeout must return
    // HungUp well within the 10 s bound.
    close(master);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waiting.get().status, Qel::LineStatus::HungUp);
    // The hang-up is kept: later reads and writes report HungUp at once instead of waiting out
    // their 60 s.
    EXPECT_EQ(line.Read(buffer, 60s).status, Qel::LineStatus::HungUp);
    EXPECT_EQ(line.Write(QelSimTest::Read(0x13, 0, 16), 60s).status, Qel::LineStatus::HungUp);
    line.Close();
    g_object_unref(bed);
}

TEST_F(SerialLineTest, SecondOpenOfABusyPortIsRefused) {
    Qel::SerialLine first;
    ASSERT_EQ(first.Open(kNode).status, Qel::SerialOpenStatus::Opened);
    Qel::SerialLine second;
    // While another SerialLine holds the port the open is refused as Busy and leaves this line
    // closed; once the first closes, the same object opens normally.
    EXPECT_EQ(second.Open(kNode).status, Qel::SerialOpenStatus::Busy);
    EXPECT_FALSE(second.IsOpen());
    first.Close();
    EXPECT_EQ(second.Open(kNode).status, Qel::SerialOpenStatus::Opened);
}

TEST_F(SerialLineTest, LineIs115200RawWhileOpenAndThePortsSettingsReturnOnClose) {
    const int probe = open(kNode, O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    termios before{};
    ASSERT_EQ(tcgetattr(probe, &before), 0);
    before.c_lflag |= ICANON | ECHO;
    before.c_iflag |= ICRNL | IXON;
    // Clears the character size and CLOCAL, then asks for seven data bits, parity and two stop
    // bits, all of which the open must replace.
    before.c_cflag = (before.c_cflag & ~static_cast<tcflag_t>(CSIZE | CLOCAL)) | CS7 | PARENB | CSTOPB;
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    ASSERT_EQ(tcsetattr(probe, TCSANOW, &before), 0);
    // Reads the settings back so `before` holds what the driver kept, not what was requested, for
    // the comparison after close.
    ASSERT_EQ(tcgetattr(probe, &before), 0);

    {
        Qel::SerialLine line;
        ASSERT_EQ(line.Open(kNode).status, Qel::SerialOpenStatus::Opened);
        termios open_settings{};
        ASSERT_EQ(tcgetattr(probe, &open_settings), 0);
        EXPECT_EQ(cfgetospeed(&open_settings), B115200);
        EXPECT_EQ(cfgetispeed(&open_settings), B115200);
        // The masked bits must be exactly eight data bits, no parity, one stop bit, receiver on
        // and modem lines ignored.
        EXPECT_EQ(open_settings.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | CLOCAL),
                  static_cast<tcflag_t>(CS8 | CREAD | CLOCAL));
        EXPECT_EQ(open_settings.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
        EXPECT_EQ(open_settings.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
        EXPECT_EQ(open_settings.c_oflag & OPOST, 0u);
    }  // closed here

    termios after{};
    ASSERT_EQ(tcgetattr(probe, &after), 0);
    // Every flag word and the 9600 speed must match the values read back before the open.
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), B9600);
    close(probe);
}

TEST(SerialLineOpen, PathsThatAreNoUsablePortAreRefused) {
    char file[] = "/tmp/qel-serial-not-a-tty.XXXXXX";
    // mkstemp replaces the XXXXXX and creates a regular file: it exists but cannot be configured
    // as a terminal, unlike the missing path, which fails outright.
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    const struct {
        std::string path;
        Qel::SerialOpenStatus expected;
    } cases[] = {
        {"/dev/ttyQEL-no-such-port", Qel::SerialOpenStatus::Failed},
        {file, Qel::SerialOpenStatus::NotConfigurable},
    };
    for (const auto& c : cases) {
        Qel::SerialLine line;
        EXPECT_EQ(line.Open(c.path).status, c.expected) << c.path;
        EXPECT_FALSE(line.IsOpen());
        std::uint8_t buffer[4];
        // A line whose open was refused reports Failed on Read, not TimedOut, even with a zero
        // timeout.
        EXPECT_EQ(line.Read(buffer, 0ms).status, Qel::LineStatus::Failed);
    }
    unlink(file);
}

}  // namespace
