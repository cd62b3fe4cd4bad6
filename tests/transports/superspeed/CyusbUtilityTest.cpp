// End to end: the console utility, run inside `qel_sim --usb-ss`, finds the
// simulated system over SuperSpeed USB and upgrades it; the flash the
// simulator writes out at the end equals the image. The run is kept off the
// network by a network namespace of its own (the scan also tries Ethernet).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/McsImage.h"
#include "tests/support/NetNs.h"
#include "tests/support/Process.h"

namespace {

// A folder with an image, and one upgrade run of the utility inside
// `qel_sim --usb-ss QelS0042` with the simulator's `faults` added.
class CyusbUtility : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
        std::ofstream out(Mcs());
        out << QelTest::WriteMcs(image_);
    }
    std::string Mcs() const { return folder_.Path() + "/fw.mcs"; }
    std::string Flash() const { return folder_.Path() + "/flash.bin"; }

    QelTest::ProcessResult Run(const std::vector<std::string>& faults) const {
        QelTest::ProcessOptions options;
        options.stdin_dev_null = true;
        options.merge_stderr = true;
        options.timeout = std::chrono::minutes(3);
        options.env["TMPDIR"] = folder_.Path();
        std::vector<std::string> argv{"unshare",    "-n",         QEL_SIM_PATH,   "--usb-ss",
                                      "QelS0042",   "--firmware", Mcs(),          "--flash-erased",
                                      "--phase-ms", "0",          "--flash-dump", Flash()};
        argv.insert(argv.end(), faults.begin(), faults.end());
        for (const std::string& a : {std::string("--"), std::string(QEL_FW_UPGRADE_PATH), std::string("-s"),
                                     std::string("QelS0042:USB"), Mcs()}) {
            argv.push_back(a);
        }
        return QelTest::RunProcess(argv, options);
    }

    const std::vector<std::uint8_t> image_ = QelTest::RandomImage(64u << 10, 64);
    const QelTest::TempDir folder_;
};

TEST_F(CyusbUtility, UpgradesTheSimulatedSystemInsideQelSim) {
    const QelTest::ProcessResult result = Run({});

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("  1) QelS0042:USB"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("F/W Upgrade: Verify OK"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("F/W Upgrade: DONE!"), std::string::npos) << result.output;
    EXPECT_TRUE(QelTest::ReadFileBytes(Flash()) == QelTest::FlashOrder(image_)) << "flash differs from the image";
}

// Every third answer fails its CRC, so one of the scan's identity reads is
// lost: the run is refused for that reason, not as a system that cannot be
// upgraded remotely, and nothing is erased.
TEST_F(CyusbUtility, AnIdentityNotReadCompletelyIsTheReasonGivenForARefusal) {
    const QelTest::ProcessResult result = Run({"--bad-crc-every", "3"});

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 255) << result.output;
    EXPECT_NE(result.output.find("F/W Upgrade: not started: the identity of this system could not be read completely "
                                 "during the scan (1 read failed: 1 with a CRC error). Nothing was erased.\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("cannot be upgraded remotely"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Erase"), std::string::npos) << result.output;
}

}  // namespace
