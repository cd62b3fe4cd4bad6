// The utility's dialogue end to end: scan, list, choice, identity, query and
// verify-only runs, typed through a pipe as an operator would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/TestBed.h"
#include "tests/support/McsImage.h"

namespace {

using QelTest::Count;
using QelTest::FindLine;
using QelTest::Lines;
using QelTest::TestBed;

// The identity the hardware database gives the combined Ulix3 board, with
// the versions the simulated system is told to report.
const std::vector<std::string> kSynthVersion{"--synth-version", "1.4.2@2022-06-09T08:30"};
// The exact block printed after connecting, ending with an empty line. The synthesiser version
// comes from --synth-version and the controller version from --controller-version; the part after
// '@' is written as a weekday, date and UTC time.
const std::string kIdentity =
    "Found Synthesiser: Ulix3 : Ulix3 Synthesiser\n"
    " FW Version: 1.4.2  Mon Jun 09 2022 08:30 UTC\n"
    " LF: 10MHz  UF: 160MHz  SC: 400MHz\n"
    "Found Controller: Ulix3 : Ulix3 Controller\n"
    " FW Version: 2.7.513  Mon Nov 30 2023 14:05 UTC\n"
    "\n";

// Serial and controller version come first, then the shared synthesiser version, then any extra
// options, so extras such as --firmware come last.
std::vector<std::string> SimOptions(const std::string& serial, const std::string& controller_version,
                                    std::vector<std::string> more = {}) {
    std::vector<std::string> options{"--serial", serial, "--controller-version", controller_version};
    options.insert(options.end(), kSynthVersion.begin(), kSynthVersion.end());
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

TEST(E2eScan, NoSystemFoundEndsWithTheMessageAndStatus255) {
    TestBed bed(1);  // a link on which nobody answers
    // 256 random bytes give an image that exists, so the only failure left is that no system
    // answers.
    const std::string image = bed.WriteImage("fw.mcs", QelTest::RandomImage(256, 1));

    const auto result = bed.Run({image});

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 255) << result.output;
    // The dialogue must end with exactly this text, the exit prompt with no newline after it.
    const std::string tail =
        "Scanning for Qel Systems ... please wait ... \n"
        "\n"
        "Cannot find system to upgrade. Please check connection and try again.\n"
        "\n"
        "Press any key to exit ... ";
    // Guards the substr below: with output shorter than the tail, size() - tail.size() would wrap
    // around and substr would throw.
    ASSERT_GE(result.output.size(), tail.size());
    EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail) << result.output;
    // No system may ever be listed.
    EXPECT_EQ(Count(result.output, "Discovered"), 0u);
}

// -q alone and -q with -v: scan, choice, identity, prompt; no file needed and
// no engine run.
TEST(E2eQuery, PrintsTheIdentityAndEndsWithoutARun) {
    TestBed bed(1);
    bed.StartSim(0, SimOptions("QEL-E2E-A", "2.7.513@2023-11-30T14:05"));
    const std::string port = "QEL-E2E-A:" + bed.DeviceAddress(0);

    // --verify --query must behave exactly as -q -v: the identity is shown and nothing is run.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-q"}, {"-q", "-v"}, {"--verify", "--query"}}) {
        // The trace names the case by its first one or two arguments.
        SCOPED_TRACE(args.size() == 1 ? args[0] : args[0] + " " + args[1]);
        const auto result = bed.Run(args, "1\n");

        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, 0) << result.output;
        const std::string expected =
            "Scanning for Qel Systems ... please wait ... \n"
            "Discovered 1 Qel Systems: \n"
            "  1) " +
            port +
            "\n"
            "Select a system to continue ... \n"
            "Connecting to QEL System on port: " +
            port + "\n" + kIdentity +
            "\n"
            "Press any key to exit ... ";
        EXPECT_NE(result.output.find(expected), std::string::npos) << result.output;
        // Nothing may follow the exit prompt, so the expected text must also be the very end of
        // the output.
        EXPECT_TRUE(result.output.ends_with(expected)) << result.output;
        // A query runs no upgrade stage and opens no image file.
        EXPECT_EQ(Count(result.output, "F/W Upgrade"), 0u) << result.output;
        EXPECT_EQ(Count(result.output, "Unable to open"), 0u) << result.output;
    }
}

// Two systems on two links; the choice ignores what is not 1..2 and asks
// again without a word; end of input ends the session.
TEST(E2eChoice, InvalidLinesAreAskedAgainUntilAValidNumber) {
    TestBed bed(2);
    bed.StartSim(0, SimOptions("QEL-E2E-A", "2.7.513@2023-11-30T14:05"));
    bed.StartSim(1, SimOptions("QEL-E2E-B", "3.1.7@2024-02-29T23:59"));
    const std::string port_a = "QEL-E2E-A:" + bed.DeviceAddress(0);
    const std::string port_b = "QEL-E2E-B:" + bed.DeviceAddress(1);

    struct Case {
        std::string input;
        std::size_t prompts;
        int chosen;  // 1-based; 0: none
    };
    // One prompt per line read; only a line that is a number from 1 to the
    // count chooses (a first character alone once chose "12", "-1" or "1.5").
    const Case cases[] = {
        {"x\n0\n9\n2\n", 4, 2},
        {" \t\n1", 2, 1},
        {"a0\n", 2, 0},
        {"12\n-1\n1.5\n1x\n+1\n 2 \n", 6, 2},
        {std::string(100000, 'j') + "\n1\n", 2, 1},
    };
    // Worked cases: for "x\n0\n9\n2\n", "x", "0" and "9" are each refused with a new prompt and
    // "2" chooses, 4 prompts. For "a0\n", the line is refused and end of input ends the session, 2
    // prompts and status 255. " 2 " still chooses despite the spaces around it.
    for (const Case& c : cases) {
        // Only the first 40 characters go into the trace, which keeps the 100000-character case
        // readable.
        SCOPED_TRACE("input '" + c.input.substr(0, 40) + "'");
        const auto result = bed.Run({"-q"}, c.input);
        ASSERT_FALSE(result.timed_out) << result.output;
        const auto lines = Lines(result.output);

        const long heading = FindLine(lines, "Discovered 2 Qel Systems: ");
        ASSERT_GE(heading, 0) << result.output;
        ASSERT_LT(heading + 2, static_cast<long>(lines.size()));
        // The two lines right after the heading are the list entries.
        const std::vector<std::string> listed{lines[static_cast<std::size_t>(heading + 1)],
                                              lines[static_cast<std::size_t>(heading + 2)]};
        // Either order is accepted, because which link's system is found first is not fixed.
        EXPECT_TRUE((listed == std::vector<std::string>{"  1) " + port_a, "  2) " + port_b}) ||
                    (listed == std::vector<std::string>{"  1) " + port_b, "  2) " + port_a}))
            << result.output;
        // There is one prompt before each line read, including the one that meets end of input.
        EXPECT_EQ(Count(result.output, "Select a system to continue ... "), c.prompts) << result.output;

        // With no valid choice, the status is 255 and no connection is ever made.
        if (c.chosen == 0) {
            EXPECT_EQ(result.exit_code, 255) << result.output;
            EXPECT_EQ(Count(result.output, "Connecting to"), 0u) << result.output;
            continue;
        }
        EXPECT_EQ(result.exit_code, 0) << result.output;
        // substr(5) drops the five characters of "  1) ", leaving the port as it was listed.
        const std::string chosen = listed[static_cast<std::size_t>(c.chosen - 1)].substr(5);
        EXPECT_EQ(Count(result.output, "Connecting to QEL System on port: " + chosen + "\n"), 1u) << result.output;
        // The controller version line shows which system was actually connected.
        const std::string version = chosen == port_a ? " FW Version: 2.7.513  Mon Nov 30 2023 14:05 UTC"
                                                     : " FW Version: 3.1.7  Mon Feb 29 2024 23:59 UTC";
        const long controller = FindLine(lines, "Found Controller: Ulix3 : Ulix3 Controller");
        ASSERT_GE(controller, 0) << result.output;
        // The line right after the controller heading must be its version.
        EXPECT_EQ(lines.at(static_cast<std::size_t>(controller + 1)), version) << result.output;
    }
}

// -v without a file: no file check, the controller verifies what it holds.
TEST(E2eVerify, VerifyOnlyRunWithoutAFileEndsDone) {
    TestBed bed(1);
    const std::string firmware = bed.WriteImage("held.mcs", QelTest::RandomImage(8192, 7));
    // The simulator holds this image as its firmware; the utility itself is given no file.
    bed.StartSim(0, SimOptions("QEL-E2E-A", "2.7.513@2023-11-30T14:05", {"--firmware", firmware}));

    const auto result = bed.Run({"-v"}, "1\n");

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const auto lines = Lines(result.output);
    EXPECT_EQ(Count(result.output, "Unable to open"), 0u);
    EXPECT_EQ(Count(result.output, "Upgrading from"), 0u);
    const long identity = FindLine(lines, "Found Controller: Ulix3 : Ulix3 Controller");
    // Each search starts from the line the previous one found, so the checks below also prove the
    // order of the lines.
    const long started = FindLine(lines, "F/W Upgrade: Started", identity);
    const long verified = FindLine(lines, "F/W Upgrade: Verify OK", started);
    const long done = FindLine(lines, "F/W Upgrade: DONE!", verified);
    EXPECT_GE(identity, 0) << result.output;
    EXPECT_GT(started, identity) << result.output;
    EXPECT_GT(verified, started) << result.output;
    EXPECT_GT(done, verified) << result.output;
    // Nothing is erased or programmed in a verify-only run.
    EXPECT_EQ(Count(result.output, "Erase OK"), 0u) << result.output;
    EXPECT_EQ(Count(result.output, "Program OK"), 0u) << result.output;
    EXPECT_EQ(Count(result.output, "Transferred"), 0u) << result.output;
    // The run must end at the exit prompt, right after the DONE line and an empty line.
    EXPECT_TRUE(result.output.ends_with("F/W Upgrade: DONE!\n\nPress any key to exit ... ")) << result.output;
}

}  // namespace
