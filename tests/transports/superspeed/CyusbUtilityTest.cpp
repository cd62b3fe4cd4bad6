// End to end: the console utility, run inside `qel_sim --usb-ss`, finds the
// simulated system over SuperSpeed USB and upgrades it; the flash the
// simulator writes out at the end equals the image. The run is kept off the
// network by a network namespace of its own (the scan also tries Ethernet).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/McsImage.h"
#include "tests/support/Process.h"

namespace {

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(CyusbUtility, UpgradesTheSimulatedSystemInsideQelSim) {
    if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    char pattern[] = "/tmp/qel-cyusb-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string mcs = folder + "/fw.mcs";
    const std::string flash = folder + "/flash.bin";
    const std::vector<std::uint8_t> image = QelTest::RandomImage(64u << 10, 64);
    {
        std::ofstream out(mcs);
        out << QelTest::WriteMcs(image);
    }

    QelTest::ProcessOptions options;
    options.stdin_dev_null = true;
    options.merge_stderr = true;
    options.timeout = std::chrono::minutes(3);
    options.env["TMPDIR"] = folder;
    const QelTest::ProcessResult result = QelTest::RunProcess(
        {"unshare", "-n", QEL_SIM_PATH, "--usb-ss", "QelS0042", "--firmware", mcs, "--flash-erased", "--phase-ms", "0",
         "--flash-dump", flash, "--", QEL_FW_UPGRADE_PATH, "-s", "QelS0042:USB", mcs},
        options);

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("  1) QelS0042:USB"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("F/W Upgrade: Verify OK"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("F/W Upgrade: DONE!"), std::string::npos) << result.output;
    EXPECT_TRUE(ReadBytes(flash) == QelTest::FlashOrder(image)) << "flash differs from the image";
    std::filesystem::remove_all(folder);
}

}  // namespace
