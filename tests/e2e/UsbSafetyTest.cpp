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
#include <iterator>
#include <string>
#include <vector>

#include "McsImage.h"
#include "Process.h"

namespace {

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

class UsbRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
        char pattern[] = "/tmp/qel-usbsafe-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    std::string WriteImage(const std::vector<std::uint8_t>& image) {
        const std::string mcs = folder_ + "/fw.mcs";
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
        options.env["TMPDIR"] = folder_;
        return QelTest::RunProcess(argv, options);
    }

    std::string Flash() const { return folder_ + "/flash.bin"; }

    std::string folder_;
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
    EXPECT_TRUE(ReadBytes(Flash()) == QelTest::FlashOrder(image)) << "flash differs from the image";
    // Never opened: no claim, no alternate setting, no write, no reset.
    EXPECT_NE(result.output.find("qel_sim: foreign USB device abcd:1234: 0 usbfs requests, 0 transfers, 0 writes, "
                                 "0 alternate-setting requests"),
              std::string::npos)
        << result.output;
}

// Runs the utility, kills it with SIGKILL as soon as it reports the erase
// done (the image then streams while the simulated flash programs it at the
// rate given), then runs it once more and ends with that run's status. The
// first run's output is line-buffered, so that it shows while it runs.
constexpr const char* kKillThenRun = R"(
u=$1; system=$2; image=$3; log=$TMPDIR/first.log
stdbuf -oL "$u" -s "$system" "$image" < /dev/null > "$log" 2>&1 &
first=$!
tries=0
until grep -q "Erase OK" "$log"; do
    tries=$((tries + 1))
    if [ $tries -gt 3000 ] || ! kill -0 $first 2>/dev/null; then break; fi
    sleep 0.01
done
kill -KILL $first
wait $first
echo "first run: $? after $(grep -c "Erase OK" "$log") erase, $(grep -c "Program OK" "$log") program"
exec "$u" -s "$system" "$image" < /dev/null
)";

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
        const QelTest::ProcessResult result =
            RunInBed({c.emulation, c.serial, "--firmware", mcs, "--program-rate", c.program_rate},
                     {"sh", "-c", kKillThenRun, "sh", QEL_FW_UPGRADE_PATH, c.port, mcs});

        ASSERT_FALSE(result.timed_out) << result.output;
        // 137: ended by SIGKILL while the image streamed.
        EXPECT_NE(result.output.find("first run: 137 after 1 erase, 0 program"), std::string::npos) << result.output;
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(Count(result.output, "F/W Upgrade: DONE!"), 1u) << result.output;
        EXPECT_TRUE(ReadBytes(Flash()) == QelTest::FlashOrder(image)) << "flash differs from the image";
    }
}

}  // namespace
