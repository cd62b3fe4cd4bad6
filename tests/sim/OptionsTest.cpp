// qel_sim's command line, and the program itself serving reports over stdio.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/Options.h"
#include "tests/sim/SimHost.h"
#include "tests/support/Process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Puts the program name in front, as argv[0], because ParseCommandLine takes argc and argv the way
// main does. The argv pointers point into `args`, which lives until the call returns.
QelSim::CommandLine Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "qel_sim");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return QelSim::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Each asked option shows up in the parsed config. The controller version is packed into four
// words: the major and minor number share the first word, then the patch number, then the date
// with the year past 2000 from bit 9, the month from bit 5 and the day below, then the hour and
// minute as two bytes.
TEST(SimOptions, BuildsTheProfileAndFaultsAsked) {
    const auto parsed = Parse({"--profile",
                               "qel4-lite",
                               "--serial",
                               "QelL7",
                               "--controller-version",
                               "3.1.9@2022-05-06T07:08",
                               "--eeprom",
                               "15:FX2,3:stoplsm:1:2:1",
                               "--eeprom-magic",
                               "0x1234",
                               "--phase-ms",
                               "0",
                               "--drop-every",
                               "3",
                               "--garbage",
                               "0041",
                               "--upgrade-error",
                               "erase",
                               "--image-size-fault",
                               "zero",
                               "--stdio"});
    ASSERT_TRUE(parsed.ok) << parsed.text;
    const QelSim::Profile& profile = parsed.config.profile;
    EXPECT_TRUE(parsed.config.stdio);
    EXPECT_EQ(profile.controller_magic, 1193);
    EXPECT_EQ(profile.serial, "QelL7");
    EXPECT_EQ(profile.controller_version.Words(),
              (std::array<std::uint16_t, 4>{0x0301, 9, 22 << 9 | 5 << 5 | 6, 0x0708}));
    ASSERT_EQ(profile.eeprom.entries.size(), 2u);
    // Entries are separated by commas, so "3:stoplsm:1:2:1" is the second of the two.
    EXPECT_EQ(profile.eeprom.entries[1], (QelSim::EepromEntry{3, true, 1, 2, "stoplsm"}));
    EXPECT_EQ(profile.eeprom.magic, 0x1234);
    // Giving --phase-ms as 0 zeroes the erase phase along with the other phases.
    EXPECT_EQ(profile.timing.erase_ms, 0u);
    EXPECT_EQ(parsed.config.faults.drop_every, 3u);
    // The --garbage value is read as hex pairs, so "0041" becomes the two bytes 0x00 and 0x41.
    EXPECT_EQ(parsed.config.faults.garbage_before, (Bytes{0x00, 0x41}));
    EXPECT_EQ(parsed.config.faults.upgrade_error, QelSim::UpgradeError::EraseError);
    EXPECT_EQ(parsed.config.faults.image_size, QelSim::ImageSizeFault::Zero);
}

// Every refusal must name the option at fault in its text, so a user knows which value to change.
// The cases cover an unknown name, an out-of-range number, a short version, an EEPROM entry with
// no fields or too long a name, a bad hex digit, an unknown error kind, a missing file and a
// negative delay.
TEST(SimOptions, BadValuesAreRefusedWithTheOptionNamed) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--profile", "nonesuch"}, "--profile"},
        {{"--controller-magic", "70000"}, "--controller-magic"},
        {{"--synth-version", "1.2"}, "--synth-version"},
        {{"--eeprom", "3"}, "--eeprom"},
        {{"--eeprom", "3:toolongname"}, "--eeprom"},
        {{"--garbage", "0G"}, "--garbage"},
        {{"--upgrade-error", "melted"}, "--upgrade-error"},
        {{"--firmware", "/nonexistent/fw.mcs"}, "--firmware"},
        {{"--delay-ms", "-5"}, "--delay-ms"},
    };
    // SCOPED_TRACE labels each failure with its option, since all cases share one loop.
    for (const auto& [args, option] : cases) {
        SCOPED_TRACE(option);
        const auto parsed = Parse(args);
        EXPECT_FALSE(parsed.ok);
        EXPECT_NE(parsed.text.find(option), std::string::npos) << parsed.text;
    }
    // --help is reported through the help flag rather than as an error.
    EXPECT_TRUE(Parse({"--help"}).help);
}

// Both times default to zero when not given, which is the --stdio-only case. --delay-ms feeds the
// report time and leaves the link delay at zero.
TEST(SimOptions, TimingOptionsSetTheReportTimeAndTheLinkDelay) {
    using std::chrono::milliseconds;
    const struct {
        std::vector<std::string> args;
        milliseconds report_time;
        milliseconds link_delay;
    } cases[] = {
        {{"--stdio"}, milliseconds{0}, milliseconds{0}},
        {{"--report-ms", "35", "--link-delay-ms", "20", "--net", "198.51.100.2"}, milliseconds{35}, milliseconds{20}},
        // The older name of the report time, as users' scripts still give it.
        {{"--delay-ms", "300", "--pty", "/tmp/ttyQEL"}, milliseconds{300}, milliseconds{0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto parsed = Parse(c.args);
        ASSERT_TRUE(parsed.ok) << parsed.text;
        EXPECT_EQ(parsed.config.pacing.report_time, c.report_time);
        EXPECT_EQ(parsed.config.pacing.link_delay, c.link_delay);
    }
    // --delay-ms and --report-ms are two names for one setting, so giving both is refused. A
    // report time of 600001 ms is out of range, and a non-number is refused too.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--delay-ms", "1", "--report-ms", "2"}, "give one of them"},
        {{"--report-ms", "600001"}, "--report-ms"},
        {{"--link-delay-ms", "soon"}, "--link-delay-ms"},
    };
    for (const auto& [args, text] : refused) {
        SCOPED_TRACE(text);
        const auto result = Parse(args);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.text.find(text), std::string::npos) << result.text;
    }
}

// Everything after the first "--" is the command, kept word for word, a later "--" included.
TEST(SimOptions, UsbFrontEndTakesTheCommandAfterTheSeparator) {
    const auto ftdi = Parse({"--usb-ftdi", "QelF9", "--phase-ms", "0", "--", "qel_fw_upgrade", "--list", "--"});
    ASSERT_TRUE(ftdi.ok) << ftdi.text;
    EXPECT_TRUE(ftdi.config.usb);
    EXPECT_EQ(ftdi.config.usb_options.kind, QelSim::UsbKind::Ftdi);
    EXPECT_EQ(ftdi.config.usb_options.serial, "QelF9");
    EXPECT_EQ(ftdi.config.usb_options.command, (std::vector<std::string>{"qel_fw_upgrade", "--list", "--"}));
    // Without --serial, the profile takes the USB serial. With --serial given, as in the
    // SuperSpeed case, that value wins.
    EXPECT_EQ(ftdi.config.profile.serial, "QelF9");  // the system answers with its USB serial

    const auto superspeed = Parse({"--usb-ss", "QelS9", "--serial", "Ulix3AB"});
    ASSERT_TRUE(superspeed.ok) << superspeed.text;
    EXPECT_EQ(superspeed.config.usb_options.kind, QelSim::UsbKind::SuperSpeed);
    EXPECT_TRUE(superspeed.config.usb_options.command.empty());
    EXPECT_EQ(superspeed.config.profile.serial, "Ulix3AB");

    // Refused are two USB front ends at once, an empty USB serial, and a command after "--" with
    // no USB front end to run it in.
    const std::vector<std::string> refused[] = {
        {"--usb-ftdi", "A", "--usb-ss", "B"},
        {"--usb-ftdi", ""},
        {"--stdio", "--", "true"},
    };
    for (const auto& args : refused) EXPECT_FALSE(Parse(args).ok) << args.front();
}

// The baud rate and line faults parse only with --pty. A zero rate or interval is refused, and so
// are --pty and --stdio together.
TEST(SimOptions, SerialLineOptionsNeedThePtyAndOneWayOfServing) {
    const auto parsed = Parse({"--pty", "/tmp/ttyQEL", "--baud", "115200", "--lose-byte-every", "7", "--flip-bit-every",
                               "9", "--pause-mid-report-ms", "250", "--pause-every", "3", "--hang-up-after", "40"});
    ASSERT_TRUE(parsed.ok) << parsed.text;
    EXPECT_TRUE(parsed.config.pty);
    const QelSim::SerialOptions& serial = parsed.config.serial;
    EXPECT_EQ(serial.link, "/tmp/ttyQEL");
    EXPECT_EQ(serial.baud, 115200u);
    EXPECT_EQ(serial.faults.lose_byte_every, 7u);
    EXPECT_EQ(serial.faults.flip_bit_every, 9u);
    EXPECT_EQ(serial.faults.pause_mid_report, std::chrono::milliseconds{250});
    EXPECT_EQ(serial.faults.pause_every, 3u);
    EXPECT_EQ(serial.faults.hang_up_after, 40u);
    // Without --pty, the pty flag stays off.
    EXPECT_FALSE(Parse({"--stdio"}).config.pty);

    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"--baud", "9600", "--stdio"}, "--baud: needs --pty"},
        {{"--hang-up-after", "3"}, "--hang-up-after: needs --pty"},
        {{"--pty", "/tmp/ttyQEL", "--baud", "0"}, "--baud"},
        {{"--pty", "/tmp/ttyQEL", "--lose-byte-every", "0"}, "--lose-byte-every"},
        {{"--pty", "/tmp/ttyQEL", "--pause-every", "x"}, "--pause-every"},
        {{"--pty", "/tmp/ttyQEL", "--stdio"}, "serve one way only"},
    };
    for (const auto& [args, text] : refused) {
        SCOPED_TRACE(text);
        const auto result = Parse(args);
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.text.find(text), std::string::npos) << result.text;
    }
    // The help text documents --pty with its LINK argument.
    EXPECT_NE(Parse({"--help"}).text.find("--pty LINK"), std::string::npos);
}

// Runs the built program with two reads, for the magic and for a 16-byte serial, as its whole
// stdin. The answers are expected in order on stdout.
TEST(SimProgram, AnswersOverStdio) {
    Bytes input = QelSimTest::Read(0x11, 0, 2);
    const Bytes second = QelSimTest::Read(0x13, 0, 16);
    input.insert(input.end(), second.begin(), second.end());
    QelTest::ProcessOptions options;
    options.input.assign(input.begin(), input.end());
    options.timeout = std::chrono::milliseconds{30000};
    const auto result = QelTest::RunProcess({QEL_SIM_PATH, "--stdio", "--serial", "Ulix3XY"}, options);
    ASSERT_EQ(result.exit_code, 0);
    const Bytes output(result.output.begin(), result.output.end());
    std::size_t used = 0;
    // `used` receives the first frame's length, so the second decode starts right after it.
    const auto magic = QelSim::DecodeDeviceFrame(output, &used);
    ASSERT_TRUE(magic);
    EXPECT_EQ(magic->payload, (Bytes{0x0F, 0xC5}));
    const auto serial = QelSim::DecodeDeviceFrame(std::span(output).subspan(used));
    ASSERT_TRUE(serial);
    // Only the first seven payload bytes, the length of the serial given, are compared. The
    // payload itself answers a 16-byte read.
    EXPECT_EQ(std::string(serial->payload.begin(), serial->payload.begin() + 7), "Ulix3XY");

    // An unknown profile makes the program exit with status 2.
    EXPECT_EQ(QelTest::RunProcess({QEL_SIM_PATH, "--profile", "nonesuch", "--stdio"}).exit_code, 2);
}

// The command runs inside the emulated bed, reaches the device, and its exit
// status is qel_sim's; the bed's folder is gone afterwards.
TEST(SimProgram, RunsACommandInsideTheUsbTestBed) {
    // TMPDIR points the bed at a folder of its own. After each case the folder must be empty
    // again, which shows that the bed removed what it made.
    const std::string tmp = testing::TempDir() + "qel_sim_usb_bed";
    std::filesystem::remove_all(tmp);
    std::filesystem::create_directories(tmp);
    QelTest::ProcessOptions options;
    options.stdin_dev_null = true;
    options.timeout = std::chrono::milliseconds{60000};
    options.env["TMPDIR"] = tmp;
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string output;
    } cases[] = {
        {{"--usb-ftdi", "QelF42", "--", QEL_USB_PROBE_PATH, "ftdi"}, 0, "serial=QelF42\nanswer=25\n"},
        {{"--usb-ss", "QelS42", "--", QEL_USB_PROBE_PATH, "ss"}, 0, "serial=QelS42\nanswer=25\n"},
        // A program of this build: under a sanitizer, qel_sim preloads its runtime.
        {{"--usb-ss", "QelS42", "--", QEL_USB_PROBE_PATH, "bogus"}, 2, ""},
        {{"--usb-ftdi", "QelF42", "--", "/nonexistent/program"}, 127, ""},
    };
    // The probe's exit status and output pass through unchanged: 0 with the serial and answer, 2
    // for an unknown argument, and 127 when the command cannot be run at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> argv{QEL_SIM_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = QelTest::RunProcess(argv, options);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.output;
        EXPECT_EQ(result.output, c.output);
        EXPECT_TRUE(std::filesystem::is_empty(tmp));
    }
    std::filesystem::remove_all(tmp);
}

}  // namespace
