// End to end over the emulated USB devices (`qel_sim --usb-...`), each run
// kept off the network by a namespace of its own (the scan also tries
// Ethernet):
// - another instrument's SuperSpeed device, with the same vendor-class bulk
//   endpoints as a Qel System, beside a Qel System whose id the simulator's
//   test bed lists the way an administrator would: the instrument gets no
//   request at all, the Qel System is found and upgraded;
// - a test bed that survives its client: the utility killed with SIGKILL in
//   the middle of a transfer, then a second run under the same simulator
//   upgrades the system, over each emulation.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/McsImage.h"
#include "tests/support/NetNs.h"
#include "tests/support/Process.h"

namespace {

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class UsbRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
    }

    std::string WriteImage(const std::vector<std::uint8_t>& image) {
        const std::string mcs = folder_.Path() + "/fw.mcs";
        std::ofstream(mcs) << QelTest::WriteMcs(image);
        return mcs;
    }

    // qel_sim with `sim_options`, then `command` inside its test bed.
    QelTest::ProcessResult RunInBed(const std::vector<std::string>& sim_options,
                                    const std::vector<std::string>& command) {
        std::vector<std::string> argv{"unshare", "-n", QEL_SIM_PATH};
        argv.insert(argv.end(), sim_options.begin(), sim_options.end());
        argv.insert(argv.end(), {"--flash-erased", "--phase-ms", "0", "--flash-dump", Flash(), "--"});
        argv.insert(argv.end(), command.begin(), command.end());
        QelTest::ProcessOptions options;
        options.stdin_dev_null = true;
        options.merge_stderr = true;
        options.timeout = std::chrono::minutes(3);
        options.env["TMPDIR"] = folder_.Path();
        return QelTest::RunProcess(argv, options);
    }

    std::string Flash() const { return folder_.Path() + "/flash.bin"; }

    const QelTest::TempDir folder_;
};

TEST_F(UsbRun, AnotherInstrumentsDeviceIsLeftAloneAndTheQelSystemBesideItIsUpgraded) {
    const std::vector<std::uint8_t> image = QelTest::RandomImage(64u << 10, 23);
    const std::string mcs = WriteImage(image);
    const QelTest::ProcessResult result =
        RunInBed({"--usb-ss", "QelS0023", "--usb-foreign", "abcd:1234", "--firmware", mcs},
                 {QEL_FW_UPGRADE_PATH, "-s", "QelS0023:USB", mcs});

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_NE(result.output.find("  1) QelS0023:USB"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("  2) "), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("F/W Upgrade: DONE!"), std::string::npos) << result.output;
    EXPECT_TRUE(QelTest::ReadFileBytes(Flash()) == QelTest::FlashOrder(image)) << "flash differs from the image";
    // Never opened: no claim, no alternate setting, no write, no reset.
    EXPECT_NE(result.output.find("qel_sim: foreign USB device abcd:1234: 0 usbfs requests, 0 transfers, 0 writes, "
                                 "0 alternate-setting requests"),
              std::string::npos)
        << result.output;
}

TEST_F(UsbRun, ASecondRunUpgradesAfterTheFirstWasKilledMidTransfer) {
    struct Case {
        const char* emulation;
        const char* serial;
        const char* port;
        std::size_t image_bytes;
        const char* program_rate;  // bytes a second: about a second of streaming
    };
    const Case cases[] = {
#if QEL_E2E_WITH_FTDI
        {"--usb-ftdi", "QelF0029", "QelF0029", 48u << 10, "49152"},
#endif
        {"--usb-ss", "QelS0029", "QelS0029:USB", 256u << 10, "262144"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.emulation);
        std::filesystem::remove(Flash());
        const std::vector<std::uint8_t> image = QelTest::RandomImage(c.image_bytes, 29);
        const std::string mcs = WriteImage(image);
        // Killed as soon as the erase is reported: the image then streams
        // while the simulated flash programs it at the rate given.
        const QelTest::ProcessResult result =
            RunInBed({c.emulation, c.serial, "--firmware", mcs, "--program-rate", c.program_rate},
                     {QEL_KILL_THEN_RUN_PATH, "F/W Upgrade: Erase OK", QEL_FW_UPGRADE_PATH, "-s", c.port, mcs});

        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_NE(result.output.find("first run: killed after F/W Upgrade: Erase OK; Program OK seen: no"),
                  std::string::npos)
            << result.output;
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(Count(result.output, "F/W Upgrade: DONE!"), 1u) << result.output;
        EXPECT_TRUE(QelTest::ReadFileBytes(Flash()) == QelTest::FlashOrder(image)) << "flash differs from the image";
    }
}

}  // namespace
