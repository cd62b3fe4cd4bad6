// -s/--system end to end: a script names one of the systems found and the
// utility takes it without asking, or takes none and says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/TestBed.h"
#include "tests/support/McsImage.h"

namespace {

using QelTest::Count;
using QelTest::FindLine;
using QelTest::Lines;
using QelTest::TestBed;

// Both listed, in whichever order the scan found them.
void ExpectListed(const std::string& output, const std::string& port_a, const std::string& port_b) {
    const auto lines = Lines(output);
    const long heading = FindLine(lines, "Discovered 2 Qel Systems: ");
    // A failed ASSERT here returns only from this helper; the calling test goes on with its own
    // checks.
    ASSERT_GE(heading, 0) << output;
    // Both lines after the heading must exist before they are indexed: with the heading at index 4
    // the output needs at least 7 lines.
    ASSERT_LT(heading + 2, static_cast<long>(lines.size())) << output;
    const std::vector<std::string> listed{lines[static_cast<std::size_t>(heading + 1)],
                                          lines[static_cast<std::size_t>(heading + 2)]};
    // Each entry is "  N) " and the port name; the two orders are the only ones accepted.
    EXPECT_TRUE((listed == std::vector<std::string>{"  1) " + port_a, "  2) " + port_b}) ||
                (listed == std::vector<std::string>{"  1) " + port_b, "  2) " + port_a}))
        << output;
}

// The second system is named; no input at all, and the other system is
// never touched.
TEST(E2eSystemOption, NamedSystemAmongTwoIsUpgradedWithoutInput) {
    // Two links, so each simulated system has a namespace and address of its own.
    TestBed bed(2);
    const std::vector<std::uint8_t> image = QelTest::RandomImage(16384, 51);
    const std::string file = bed.WriteImage("fw.mcs", image);
    const std::string flash_a = bed.Path("flash-a.bin");
    const std::string flash_b = bed.Path("flash-b.bin");
    // Each system dumps its flash to its own file; the check at the end takes A's dump file not
    // existing as proof that A was never upgraded.
    bed.StartSim(0, {"--serial", "QEL-E2E-A", "--firmware", file, "--flash-erased", "--flash-dump", flash_a});
    bed.StartSim(1, {"--serial", "QEL-E2E-B", "--firmware", file, "--flash-erased", "--flash-dump", flash_b});
    const std::string port_b = "QEL-E2E-B:" + bed.DeviceAddress(1);

    // No input is typed, so a prompt would read end of file; the serial alone must select B.
    const auto result = bed.Run({"-s", "QEL-E2E-B", file});

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    ExpectListed(result.output, "QEL-E2E-A:" + bed.DeviceAddress(0), port_b);
    EXPECT_EQ(Count(result.output, "Select a system"), 0u) << result.output;
    // The blank lines around it pin the connect line as a line of its own, naming B once.
    EXPECT_EQ(Count(result.output, "\n\nConnecting to QEL System on port: " + port_b + "\n"), 1u) << result.output;
    // A single "Connecting to" overall shows that A was never connected.
    EXPECT_EQ(Count(result.output, "Connecting to"), 1u) << result.output;
    EXPECT_NE(result.output.find("F/W Upgrade: DONE!\nPlease cycle power to enable upgrade\n"), std::string::npos)
        << result.output;
    // The exit prompt is printed even when standard input is already closed.
    EXPECT_TRUE(result.output.ends_with("\n\nPress any key to exit ... ")) << result.output;
    EXPECT_TRUE(QelTest::ReadFileBytes(flash_b) == QelTest::FlashOrder(image)) << "flash of B differs from the image";
    EXPECT_FALSE(std::filesystem::exists(flash_a)) << "system A ran an upgrade";
}

// Two systems with the same serial number: that number means both, so
// neither is taken; a name that matches nothing exactly takes none either.
// The "1" typed would choose a system if the prompt were shown.
TEST(E2eSystemOption, NoMatchOrTwoMatchesEndWithTheListAndStatus255) {
    // Both systems share one serial, so it names neither alone; they get no firmware, as no case
    // reaches an upgrade.
    TestBed bed(2);
    const std::string file = bed.WriteImage("fw.mcs", QelTest::RandomImage(4096, 52));
    bed.StartSim(0, {"--serial", "QEL-E2E-TWIN"});
    bed.StartSim(1, {"--serial", "QEL-E2E-TWIN"});
    const std::string port_a = "QEL-E2E-TWIN:" + bed.DeviceAddress(0);
    const std::string port_b = "QEL-E2E-TWIN:" + bed.DeviceAddress(1);

    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    // The shared start of every no-match message below.
    const std::string none = "No Qel System has the port name or serial number ";
    // An ambiguous serial, a prefix of it (only exact names match), a name differing in case (with
    // -q) and an empty name (with -v); every one must end with status 255.
    const std::vector<Case> cases{
        {{"-s", "QEL-E2E-TWIN", file},
         "2 Qel Systems have the port name or serial number \"QEL-E2E-TWIN\"; "
         "name one by its port name."},
        {{"--system", "QEL-E2E", file}, none + "\"QEL-E2E\"."},
        // A name that differs only in case is pointed at the one it meant.
        {{"--system=qel-e2e-twin", "-q"},
         none + "\"qel-e2e-twin\".\nDid you mean \"QEL-E2E-TWIN\"? Names are matched with case."},
        {{"-v", "-s", ""}, none + "\"\"."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        // "1" would pick the first listed system if any prompt appeared; the checks below rule
        // that out.
        const auto result = bed.Run(c.args, "1\n");

        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, 255) << result.output;
        ExpectListed(result.output, port_a, port_b);
        // The message follows the list at once, so the tail starts with whichever port was listed
        // second.
        EXPECT_TRUE(result.output.ends_with("\n  2) " + port_a + "\n\n" + c.said + "\n\nPress any key to exit ... ") ||
                    result.output.ends_with("\n  2) " + port_b + "\n\n" + c.said + "\n\nPress any key to exit ... "))
            << result.output;
        EXPECT_EQ(Count(result.output, "Select a system"), 0u) << result.output;
        // Not even a connection is tried before the run ends.
        EXPECT_EQ(Count(result.output, "Connecting to"), 0u) << result.output;
    }
}

// -s with -q (named by port name) and with -v (named by serial number).
TEST(E2eSystemOption, NamesTheSystemForQueryAndVerify) {
    TestBed bed(2);
    const std::string held = bed.WriteImage("held.mcs", QelTest::RandomImage(8192, 53));
    // A verify-only run of A would fail: its flash holds nothing.
    bed.StartSim(0, {"--serial", "QEL-E2E-A", "--controller-version", "2.7.513@2023-11-30T14:05", "--flash-erased"});
    // B holds the image as firmware, so a verify-only run of B can pass; its version carries the
    // build time shown later.
    bed.StartSim(1, {"--serial", "QEL-E2E-B", "--controller-version", "3.1.7@2024-02-29T23:59", "--firmware", held});
    const std::string port_a = "QEL-E2E-A:" + bed.DeviceAddress(0);
    const std::string port_b = "QEL-E2E-B:" + bed.DeviceAddress(1);

    {
        // Named by its full port name here, not by serial.
        const auto result = bed.Run({"-q", "-s", port_b});
        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, 0) << result.output;
        ExpectListed(result.output, port_a, port_b);
        const auto lines = Lines(result.output);
        const long connecting = FindLine(lines, "Connecting to QEL System on port: " + port_b);
        // The search starts at the connect line, so a controller line found earlier in the output
        // does not count.
        const long controller = FindLine(lines, "Found Controller: Ulix3 : Ulix3 Controller", connecting);
        ASSERT_GE(connecting, 0) << result.output;
        // With connecting at least 0, a controller line that was not found (-1) fails here too.
        ASSERT_GT(controller, connecting) << result.output;
        // "3.1.7@2024-02-29T23:59" is shown as the date line, with UTC coming from TZ in the bed's
        // environment; at() throws rather than read past the last line.
        EXPECT_EQ(lines.at(static_cast<std::size_t>(controller + 1)), " FW Version: 3.1.7  Mon Feb 29 2024 23:59 UTC")
            << result.output;
        EXPECT_EQ(Count(result.output, "Select a system"), 0u) << result.output;
        // A query must start no upgrade step at all.
        EXPECT_EQ(Count(result.output, "F/W Upgrade"), 0u) << result.output;
        EXPECT_TRUE(result.output.ends_with("\n\nPress any key to exit ... ")) << result.output;
    }
    {
        // Named by serial, with -s ahead of the mode this time.
        const auto result = bed.Run({"-s", "QEL-E2E-B", "-v"});
        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, 0) << result.output;
        const auto lines = Lines(result.output);
        const long connecting = FindLine(lines, "Connecting to QEL System on port: " + port_b);
        const long verified = FindLine(lines, "F/W Upgrade: Verify OK", connecting);
        EXPECT_GE(connecting, 0) << result.output;
        EXPECT_GT(verified, connecting) << result.output;
        EXPECT_EQ(Count(result.output, "Select a system"), 0u) << result.output;
        EXPECT_EQ(Count(result.output, "ERROR"), 0u) << result.output;
        // No "Erase OK" shows that verifying left the flash as it was.
        EXPECT_EQ(Count(result.output, "Erase OK"), 0u) << result.output;
        // A verify-only run still ends with the DONE line just before the exit prompt.
        EXPECT_TRUE(result.output.ends_with("F/W Upgrade: DONE!\n\nPress any key to exit ... ")) << result.output;
    }
}

}  // namespace
