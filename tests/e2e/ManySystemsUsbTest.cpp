// A USB system and an Ethernet system upgraded together by one process: the
// utility runs inside an emulated FTDI bridge's test bed (qel_sim --usb-ftdi
// ... -- qel_fw_upgrade) in the bed's host network namespace, where a
// simulated Ethernet system waits too.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/TestBed.h"
#include "tests/support/McsImage.h"

namespace {

using QelTest::Count;

// Both systems take the same MCS file as firmware and start from erased flash. Success is judged
// by comparing each flash dump, byte for byte, with the image in flash order.
TEST(E2eManySystemsUsb, AnFtdiAndAnEthernetSystemUpgradeTogether) {
    QelTest::TestBed bed(1);
    // 24u << 10 is 24576 bytes, small enough for both systems to finish well inside the two-minute
    // wait below.
    const std::vector<std::uint8_t> image = QelTest::RandomImage(24u << 10, 82);
    const std::string file = bed.WriteImage("fw.mcs", image);
    const std::string usb_flash = bed.Path("usb.bin");
    const std::string net_flash = bed.Path("net.bin");
    // The Ethernet system is named as serial, colon, link address, while the USB system is named
    // by its serial alone; the loop below checks both forms.
    const std::string net_port = "QelN0001:" + bed.DeviceAddress(0);
    bed.StartSim(0, {"--serial", "QelN0001", "--firmware", file, "--flash-erased", "--flash-dump", net_flash,
                     "--phase-ms", "20"});
    // Everything after "--" is the command the simulator starts inside its USB bed, so the utility
    // runs as the simulator's child. --all asks the utility to upgrade every system it finds.
    const std::vector<std::string> argv{QelTest::SimPath(),
                                        "--usb-ftdi",
                                        "QelU0001",
                                        "--firmware",
                                        file,
                                        "--flash-erased",
                                        "--flash-dump",
                                        usb_flash,
                                        "--phase-ms",
                                        "20",
                                        "--",
                                        QelTest::UtilityPath(),
                                        "--all",
                                        file};
    QelTest::LiveProcess run(bed.Host(), argv, bed.Environment());
    // With input closed, any read the utility makes of standard input meets end of input at once
    // instead of waiting.
    run.CloseInput();
    const QelTest::ProcessResult result = run.Wait(std::chrono::minutes(2));

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(QelTest::ReadFileBytes(usb_flash) == QelTest::FlashOrder(image)) << "USB flash differs";
    EXPECT_TRUE(QelTest::ReadFileBytes(net_flash) == QelTest::FlashOrder(image)) << "Ethernet flash differs";
    // Each system's lines carry a "[port]" prefix, and each must appear exactly once, so neither
    // system is connected or finished twice.
    for (const std::string& port : {std::string("QelU0001"), net_port}) {
        EXPECT_EQ(Count(result.output, "\n[" + port + "] Connecting to QEL System on port: " + port + "\n"), 1u)
            << result.output;
        EXPECT_EQ(Count(result.output, "\n[" + port + "] F/W Upgrade: DONE!\n"), 1u) << result.output;
    }
    // The summary must count both systems, and no line anywhere may contain ERROR.
    EXPECT_EQ(Count(result.output, "\nUpgraded 2 of 2 Qel Systems.\n"), 1u) << result.output;
    EXPECT_EQ(Count(result.output, "ERROR"), 0u) << result.output;
}

}  // namespace
