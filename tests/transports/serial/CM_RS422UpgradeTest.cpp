// Firmware upgrades through CM_RS422 against qel_sim --pty, found by the
// manager's own discovery: the whole image must land in the simulated flash,
// also over a line that loses, corrupts or stalls answer bytes; a system
// that hangs up mid-run must end the run promptly.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "records/QELSystem.h"
#include "tests/support/McsImage.h"
#include "tests/support/WaitFor.h"
#include "tests/support/umockdev/SimLineBed.h"
#include "tests/support/umockdev/UmockdevPreload.h"
#include "transports/serial/CM_RS422.h"
#include "upgrade/FirmwareUpgrade.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

using QelTest::WaitFor;

// The file's bytes; empty while it does not exist yet.
Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Rs422Upgrade : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(QelTest::UmockdevPreloaded()); }

    // qel_sim expecting `image`, with erased flash and instant phases.
    void StartSim(const Bytes& image, std::vector<std::string> line_options) {
        mcs_ = QelTest::WriteMcs(image);
        const std::string firmware = bed_.Dir() + "/image.mcs";
        std::ofstream(firmware) << mcs_;
        flash_ = bed_.Dir() + "/flash.bin";
        std::vector<std::string> options{"--firmware",     firmware, "--flash-erased", "--phase-ms", "0",
                                         "--program-rate", "0",      "--flash-dump",   flash_};
        options.insert(options.end(), line_options.begin(), line_options.end());
        std::string error;
        ASSERT_TRUE(bed_.Start(options, error)) << error;
    }

    // Discovers the system as a scan would and connects to it.
    void Connect() {
        manager_.SetIdentityQuery([](Qel::QELSystem& system) { system.QueryIdentity(); });
        const std::vector<Qel::QELSystem> systems = manager_.Discover({});
        ASSERT_EQ(systems.size(), 1u);
        ASSERT_EQ(systems[0].PortName(), "SERIAL:/dev/ttyUSB0");
        system_ = systems[0];
        manager_.Connect(system_.PortName());
        ASSERT_TRUE(manager_.IsOpen());
    }

    QelTest::SimLineBed bed_;
    std::string mcs_;
    std::string flash_;
    Qel::CM_RS422 manager_;
    Qel::QELSystem system_{nullptr, ""};
};

struct LineCase {
    const char* name;
    std::size_t image_size;
    std::vector<std::string> options;
};

void PrintTo(const LineCase& line, std::ostream* out) {
    *out << line.name;
}

class Rs422UpgradeOverLine : public Rs422Upgrade, public testing::WithParamInterface<LineCase> {};

TEST_P(Rs422UpgradeOverLine, FlashEndsEqualToTheImage) {
    const Bytes image = QelTest::RandomImage(GetParam().image_size, 7);
    StartSim(image, GetParam().options);
    Connect();
    std::istringstream mcs(mcs_);
    Qel::FirmwareUpgrade engine(manager_, system_, mcs);
    ASSERT_TRUE(engine.StartUpgrade());
    ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }, 4min));
    EXPECT_FALSE(engine.HasError()) << "errors " << static_cast<int>(engine.GetErrors().value);
    EXPECT_TRUE(engine.GetStatus().Has(Qel::FirmwareUpgradeStatus::VerifyOk));
    manager_.Disconnect();
    // The dump is written when the controller's run ends.
    EXPECT_TRUE(WaitFor([&] { return FileBytes(flash_) == QelTest::FlashOrder(image); }, 10s))
        << "flash differs from the image";
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Rs422UpgradeOverLine,
    testing::Values(LineCase{"Clean", 2u << 20, {}},
                    // Every 200th answer stops for 300 ms halfway: shorter
                    // than the response timeout, so nothing may be lost to it.
                    LineCase{"PausedAnswers", 96u << 10, {"--pause-mid-report-ms", "300", "--pause-every", "200"}},
                    // A damaged answer costs its poll a response timeout; the
                    // run must carry on and still program every byte.
                    LineCase{"LostBytes", 96u << 10, {"--lose-byte-every", "3000"}},
                    LineCase{"FlippedBits", 96u << 10, {"--flip-bit-every", "3000"}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(Rs422Upgrade, HangUpMidUpgradeEndsTheRunAndClosesTheConnection) {
    const Bytes image = QelTest::RandomImage(256u << 10, 8);
    StartSim(image, {"--hang-up-after", "400"});
    Connect();
    std::istringstream mcs(mcs_);
    Qel::FirmwareUpgrade engine(manager_, system_, mcs);
    ASSERT_TRUE(engine.StartUpgrade());
    // The connection closes as soon as the line hangs up, not after ten
    // response timeouts; the run notices at its next step.
    ASSERT_TRUE(WaitFor([&] { return !manager_.IsOpen(); }, 60s));
    const auto closed = Clock::now();
    ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }, 10s));
    EXPECT_LT(Clock::now() - closed, 3s);
    EXPECT_TRUE(engine.HasError());
    EXPECT_TRUE(engine.GetErrors().Has(Qel::FirmwareUpgradeErrors::TimedOut));
    const auto disconnecting = Clock::now();
    manager_.Disconnect();
    EXPECT_LT(Clock::now() - disconnecting, 2s);
    EXPECT_FALSE(manager_.IsOpen());
}

}  // namespace
