// The utility upgrading a simulated system behind an emulated FTDI bridge:
// `qel_sim --usb-ftdi SERIAL ... -- qel_fw_upgrade IMAGE`, run inside the
// bed's host network namespace so that the utility's Ethernet discovery
// reaches nothing outside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/TestBed.h"
#include "tests/support/McsImage.h"

namespace {

using QelTest::Count;
using QelTest::FindLine;
using QelTest::Lines;

TEST(E2eFtdi, UpgradeThroughTheBridgeListsTheSerialNumberAndFillsTheFlash) {
    QelTest::TestBed bed(1);
    const std::vector<std::uint8_t> image = QelTest::RandomImage(96u << 10, 41);
    const std::string file = bed.WriteImage("fw.mcs", image);
    const std::string flash = bed.Path("flash.bin");
    // Everything after "--" is the command qel_sim runs: the utility gets only the image path, so
    // it scans and prompts for a system, and --flash-erased with --flash-dump leaves the written
    // flash in a file to compare afterwards.
    const std::vector<std::string> argv{QelTest::SimPath(),
                                        "--usb-ftdi",
                                        "QelE2E0001",
                                        "--firmware",
                                        file,
                                        "--flash-erased",
                                        "--flash-dump",
                                        flash,
                                        "--phase-ms",
                                        "0",
                                        "--",
                                        QelTest::UtilityPath(),
                                        file};
    // HOME, XDG_DATA_HOME and TMPDIR point into the bed's folders, so the utility's settings,
    // history and logs stay inside the bed; TZ is fixed to UTC.
    const std::map<std::string, std::string> env{
        {"HOME", bed.Path("home")}, {"XDG_DATA_HOME", bed.DataHome()}, {"TMPDIR", bed.TempFolder()}, {"TZ", "UTC"}};
    QelTest::LiveProcess run(bed.Host(), argv, env);
    // "1" picks the first listed system at the prompt; closing input afterwards means any further
    // read sees end of input instead of waiting.
    run.Type("1\n");
    run.CloseInput();
    const QelTest::ProcessResult result = run.Wait(std::chrono::minutes(3));

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const auto lines = Lines(result.output);
    // Each expected line is searched for from just after the last one found, so they must appear
    // in this order; a missing line fails the check and leaves at where it was, so later lines are
    // still looked for.
    long at = -1;
    for (const char* line :
         {"Scanning for Qel Systems ... please wait ... ", "Discovered 1 Qel Systems: ", "  1) QelE2E0001",
          "Connecting to QEL System on port: QelE2E0001", "Found Synthesiser: Ulix3 : Ulix3 Synthesiser",
          "Found Controller: Ulix3 : Ulix3 Controller", "F/W Upgrade: Started", "F/W Upgrade: Erase OK",
          "F/W Upgrade: Program OK", "F/W Upgrade: Verify OK", "F/W Upgrade: DONE!"}) {
        const long next = FindLine(lines, line, at + 1);
        EXPECT_GT(next, at) << "'" << line << "' missing or out of order:\n" << result.output;
        if (next > at) at = next;
    }
    EXPECT_EQ(Count(result.output, "ERROR"), 0u) << result.output;
    // The dump must equal the image laid out as the flash holds it, byte for byte.
    EXPECT_TRUE(QelTest::ReadFileBytes(flash) == QelTest::FlashOrder(image)) << "flash differs from the image";
}

// One unit seen over its FTDI bridge (port name QelE2E0002) and over
// Ethernet (QelE2E0002:address): -s with the bridge's port name takes the
// bridge, where a serial-number match alone would name both.
TEST(E2eFtdi, AWholePortNamePicksTheBridgeOverTheSameSerialOnEthernet) {
    QelTest::TestBed bed(1);
    bed.StartSim(0, {"--serial", "QelE2E0002"});
    // The simulated system on link 0 answers over Ethernet with the same serial number, so
    // discovery sees the unit twice.
    const std::vector<std::string> argv{QelTest::SimPath(),     "--usb-ftdi", "QelE2E0002", "--phase-ms", "0", "--",
                                        QelTest::UtilityPath(), "-q",         "-s",         "QelE2E0002"};
    QelTest::LiveProcess run(bed.Host(), argv, bed.Environment());
    run.CloseInput();
    const QelTest::ProcessResult result = run.Wait(std::chrono::minutes(2));

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // The trailing "\n" makes the match exact: "QelE2E0002:" plus the address, listed second, does
    // not count as the connection line, which must name the bridge's bare port name.
    EXPECT_EQ(Count(result.output, "Discovered 2 Qel Systems: \n"), 1u) << result.output;
    EXPECT_EQ(Count(result.output, "\n  2) QelE2E0002:" + bed.DeviceAddress(0) + "\n"), 1u) << result.output;
    EXPECT_EQ(Count(result.output, "Connecting to QEL System on port: QelE2E0002\n"), 1u) << result.output;
}

}  // namespace
