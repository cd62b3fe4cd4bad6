// --serial-port end to end: a simulated system behind a umockdev test bed's
// /dev/ttyUSB0, the utility run under the bed's preload in a network
// namespace. The serial transport scans only the ports named, and none
// without the option; a named port the host does not have is said on the
// console, the bed's emulated port (no terminal to isatty) is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/TestBed.h"
#include "tests/support/umockdev/SimLineBed.h"

namespace {

using QelTest::Count;

TEST(E2eSerialPort, OnlyTheNamedPortsAreScanned) {
    QelTest::SimLineBed line;
    std::string error;
    ASSERT_TRUE(line.Start({"--phase-ms", "0"}, error)) << error;
    QelTest::TestBed bed(1);  // a link on which nobody answers
    const std::string port = std::string(QelTest::SimLineBed::kSerial) + ":" + QelTest::SimLineBed::kPort;

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string said;
        std::size_t warned;  // lines saying a named port is not scanned
    } cases[] = {
        {{"-q", "--serial-port", QelTest::SimLineBed::kPort}, 0, "Connecting to QEL System on port: " + port + "\n", 0},
        {{"-q", "-s", port, "--serial-port", "/dev/ttyUSB7", "--serial-port", QelTest::SimLineBed::kPort},
         0,
         "Connecting to QEL System on port: " + port + "\n",
         1},
        // Not named: never opened, as before the option existed.
        {{"-q"}, 255, "Cannot find system to upgrade.", 0},
        {{"-q", "--serial-port", "/dev/ttyUSB7"}, 255, "Cannot find system to upgrade.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const auto result = bed.Run(c.args, "1\n", std::chrono::seconds(60));
        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
        EXPECT_EQ(Count(result.output, c.said), 1u) << result.output;
        EXPECT_EQ(Count(result.output, "Warning: --serial-port /dev/ttyUSB7 is not scanned: "), c.warned)
            << result.output;
        EXPECT_EQ(Count(result.output, "Warning: --serial-port"), c.warned) << result.output;
    }
}

}  // namespace
