// qel_sim --pty as the host meets it: a port path (the link) that SerialLine
// opens like any serial port, with the line's pacing and faults.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <string>
#include <vector>

#include "sim/Device.h"
#include "sim/Frame.h"
#include "tests/sim/SimHost.h"
#include "tests/support/NetNs.h"
#include "tests/support/SimProcess.h"
#include "transports/serial/SerialLine.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// lstat looks at the link itself, so a link whose pty target is gone still counts as existing.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

class SimPty : public testing::Test {
protected:
    // Starts qel_sim --pty on a fresh link with `extra` options and waits
    // until it serves.
    void Start(std::vector<std::string> extra = {}) {
        // A test may call Start again. Assigning sim_ then destroys the previous process object.
        link_ = dir_.Path() + "/ttyQEL0";
        std::vector<std::string> argv{QEL_SIM_PATH, "--pty", link_, "--serial", "SN42"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        sim_ = std::make_unique<QelTest::SimProcess>(argv);
        // This waits up to 30 s for the banner naming this link; on failure, the sim's output is
        // printed.
        ASSERT_TRUE(sim_->WaitForOutput("qel_sim: serving SN42 on " + link_, 30s)) << sim_->Output();
        ASSERT_TRUE(Exists(link_));
    }

    // Bytes the host reads until `count` have come, the line fails or
    // `bound` passes.
    static Bytes Receive(Qel::SerialLine& line, std::size_t count, std::chrono::milliseconds bound = 10s,
                         Qel::LineStatus* last = nullptr) {
        Bytes got;
        const auto deadline = Clock::now() + bound;
        std::uint8_t buffer[256];
        Qel::LineStatus status = Qel::LineStatus::TimedOut;
        // Each read asks only for what is still missing, so bytes beyond `count` stay unread.
        // Polls that time out loop until the deadline, and any other failure stops at once. `last`
        // then holds TimedOut if the bound ran out.
        while (got.size() < count && Clock::now() < deadline) {
            const Qel::LineResult r = line.Read(std::span(buffer, std::min(sizeof buffer, count - got.size())), 50ms);
            status = r.status;
            if (r.status == Qel::LineStatus::TimedOut) continue;
            if (r.status != Qel::LineStatus::Ok) break;
            got.insert(got.end(), buffer, buffer + r.count);
        }
        if (last != nullptr) *last = status;
        return got;
    }

    // What the system answers to `request`, unfaulted.
    static Bytes Expected(const Bytes& request) {
        // The same serial as Start's --serial SN42, so without faults this in-process device
        // answers byte for byte as the sim does.
        QelSim::Profile profile = QelSim::DefaultProfile();
        profile.serial = "SN42";
        QelSim::Device device(profile);
        Bytes all;
        for (const QelSim::Output& output : device.Consume(request))
            all.insert(all.end(), output.bytes.begin(), output.bytes.end());
        return all;
    }

    QelTest::TempDir dir_;
    std::string link_;
    std::unique_ptr<QelTest::SimProcess> sim_;
};

// The request whose answer payload begins with the serial, checked against SN42 below.
const Bytes kSerialRead = QelSimTest::Read(0x13, 0, 16);

TEST_F(SimPty, ServesEverySessionOnTheLinkAndRemovesItWhenStopped) {
    // Each signal gets a full start, serve and stop cycle, and the link must be gone after either
    // one.
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        Start();
        // Two sessions one after the other, as a probe and then a connection.
        for (int session = 0; session < 2; ++session) {
            Qel::SerialLine line;
            ASSERT_EQ(line.Open(link_).status, Qel::SerialOpenStatus::Opened);
            ASSERT_EQ(line.Write(kSerialRead, 1000ms).status, Qel::LineStatus::Ok);
            const Bytes answer = Receive(line, 25);
            const auto frame = QelSim::DecodeDeviceFrame(answer);
            ASSERT_TRUE(frame) << "session " << session;
            EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.begin() + 4), "SN42");
        }
        sim_->Signal(signal);
        EXPECT_EQ(sim_->Wait(30s), 0) << sim_->Output();
        EXPECT_FALSE(Exists(link_));
    }
}

TEST_F(SimPty, RefusesALinkPathThatIsTaken) {
    const std::string taken = dir_.Path() + "/taken";
    // The link path is already taken by a directory, so the sim must exit with code 1.
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    QelTest::SimProcess sim({QEL_SIM_PATH, "--pty", taken});
    EXPECT_EQ(sim.Wait(30s), 1) << sim.Output();
    EXPECT_NE(sim.Output().find("already exists"), std::string::npos) << sim.Output();
}

TEST_F(SimPty, BaudRatePacesBothDirections) {
    Start({"--baud", "1200"});
    Qel::SerialLine line;
    ASSERT_EQ(line.Open(link_).status, Qel::SerialOpenStatus::Opened);
    const Bytes expected = Expected(kSerialRead);
    const auto start = Clock::now();
    ASSERT_EQ(line.Write(kSerialRead, 1000ms).status, Qel::LineStatus::Ok);
    EXPECT_EQ(Receive(line, expected.size()), expected);
    // 10 bits per byte at 1200 baud: the request must be heard and the
    // answer sent, one byte after the other; the pacing can only add.
    const auto line_time = std::chrono::microseconds{(kSerialRead.size() + expected.size()) * 10 * 1'000'000 / 1200};
    EXPECT_GE(Clock::now() - start, line_time);
}

TEST_F(SimPty, LostBytesAreMissingFromTheAnswer) {
    // Every 4th byte is dropped, so with i counted from 0, indexes 3, 7, 11… are missing.
    Start({"--lose-byte-every", "4"});
    Qel::SerialLine line;
    ASSERT_EQ(line.Open(link_).status, Qel::SerialOpenStatus::Opened);
    const Bytes full = Expected(kSerialRead);
    Bytes expected;
    for (std::size_t i = 0; i < full.size(); ++i)
        if ((i + 1) % 4 != 0) expected.push_back(full[i]);
    ASSERT_EQ(line.Write(kSerialRead, 1000ms).status, Qel::LineStatus::Ok);
    // Fewer than full.size() bytes ever arrive, so Receive ends on its shortened 1000 ms bound.
    EXPECT_EQ(Receive(line, full.size(), 1000ms), expected);
}

TEST_F(SimPty, FlippedBitsChangeOneBitOfEveryNthByte) {
    Start({"--flip-bit-every", "5"});
    Qel::SerialLine line;
    ASSERT_EQ(line.Open(link_).status, Qel::SerialOpenStatus::Opened);
    const Bytes full = Expected(kSerialRead);
    ASSERT_EQ(line.Write(kSerialRead, 1000ms).status, Qel::LineStatus::Ok);
    const Bytes got = Receive(line, full.size());
    ASSERT_EQ(got.size(), full.size());
    for (std::size_t i = 0; i < full.size(); ++i) {
        // Popcount of the XOR counts the differing bits. Bytes 4, 9, 14… (the 5th, 10th, 15th…)
        // must differ in exactly one bit, and all others in none.
        const int changed = std::popcount(static_cast<unsigned>(got[i] ^ full[i]));
        EXPECT_EQ(changed, (i + 1) % 5 == 0 ? 1 : 0) << "byte " << i;
    }
    // A single flipped bit is enough to make the frame fail to decode.
    EXPECT_FALSE(QelSim::DecodeDeviceFrame(got));
}

TEST_F(SimPty, PauseSplitsTheAnswerInTheMiddle) {
    Start({"--pause-mid-report-ms", "1500"});
    Qel::SerialLine line;
    ASSERT_EQ(line.Open(link_).status, Qel::SerialOpenStatus::Opened);
    const Bytes full = Expected(kSerialRead);
    // For example, 25 bytes split into 12 and then 13.
    const std::size_t half = full.size() / 2;
    ASSERT_EQ(line.Write(kSerialRead, 1000ms).status, Qel::LineStatus::Ok);
    const Bytes first = Receive(line, half);
    EXPECT_EQ(first, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(half)));
    std::uint8_t buffer[64];
    // This 300 ms read falls inside the 1500 ms pause, so nothing arrives.
    EXPECT_EQ(line.Read(buffer, 300ms).status, Qel::LineStatus::TimedOut);  // in the pause
    EXPECT_EQ(Receive(line, full.size() - half), Bytes(full.begin() + static_cast<std::ptrdiff_t>(half), full.end()));
}

TEST_F(SimPty, HangUpAfterNAnswersClosesTheLine) {
    Start({"--hang-up-after", "2"});
    Qel::SerialLine line;
    ASSERT_EQ(line.Open(link_).status, Qel::SerialOpenStatus::Opened);
    const Bytes expected = Expected(kSerialRead);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(line.Write(kSerialRead, 1000ms).status, Qel::LineStatus::Ok);
        EXPECT_EQ(Receive(line, expected.size()), expected) << "answer " << i;
    }
    Qel::LineStatus last = Qel::LineStatus::Ok;
    std::uint8_t buffer[64];
    const auto deadline = Clock::now() + 10s;
    // The status is assigned inside the condition, so the loop ends holding the first result that
    // is not a timeout.
    while (Clock::now() < deadline && (last = line.Read(buffer, 100ms).status) == Qel::LineStatus::TimedOut) {}
    EXPECT_EQ(last, Qel::LineStatus::HungUp);
    EXPECT_EQ(line.Write(kSerialRead, 1000ms).status, Qel::LineStatus::HungUp);
    // After hanging up, the sim exits with 0 and removes the link by itself, with no signal sent.
    EXPECT_EQ(sim_->Wait(30s), 0) << sim_->Output();
    EXPECT_FALSE(Exists(link_));
}

}  // namespace
