/*
 * Checks the utility's command line in two ways. Parse hands argument lists straight to
 * ParseCommandLine and inspects the resulting CommandLine fields and error text. RunUtility
 * launches the built program as a child process and checks its exit status, its output and, with
 * --json, the JSON Lines it prints. The help, banner and exit prompt are exact strings, so any
 * change in wording or alignment fails a test. Many cases assert that "Scanning" never appears,
 * which proves the run ended before any network scan.
 */
#include "app/CommandLine.h"
#include "app/Sha256.h"
#include "tests/support/McsImage.h"
#include "tests/support/NetNs.h"
#include "tests/support/Process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Compared byte for byte with the parsed help_text and inside whole child outputs, so column
// alignment and line wrapping are part of what is tested.
const std::string kHelp =
    " - Qel Firmware Upgrade Utility\n"
    "Usage:\n"
    "  qel_fw_upgrade [OPTION...] <Filename of Firmware Upgrade .MCS>\n"
    "\n"
    "  -m, --mcs arg  MCS File to download\n"
    "  -h, --help     Print help\n"
    "  -v, --verify   Verify Integrity Only of existing Firmware in Qel\n"
    "                 non-volatile memory\n"
    "  -q, --query    Query current Qel firmware details then exit\n"
    "\n"
    " Unattended options:\n"
    "  -s, --system TEXT  Use the system whose serial number or port name is\n"
    "                     TEXT, without the choice prompt; given more than\n"
    "                     once, all those systems at the same time\n"
    "      --all          Use every system found, all at the same time\n"
    "\n"
    " Scripting options:\n"
    "      --version           Print the program name and version, then exit\n"
    "      --list              List the systems found, one line each, then exit\n"
    "      --json              JSON Lines on standard output, and no prompts\n"
    "      --serial-port PATH  Scan the RS-422 serial port PATH too (repeatable)\n"
    "\n"
    " Scan options:\n"
    "      --transport LIST  Scan only these transports: ethernet, ftdi,\n"
    "                        superspeed, serial (comma-separated or repeated)\n"
    "      --address HOST    Ask HOST (a name or an IPv4 address) by unicast\n"
    "                        instead of broadcasting; repeatable\n"
    "      --interface NAME  Broadcast only on interface NAME; repeatable\n"
    "\n"
    " Image and history options:\n"
    "      --expect-sha256 HEX  Refuse the image unless its SHA-256 is HEX\n"
    "      --history [N]        Print the last N records of the upgrade history\n"
    "                           (default 20), then exit\n";

// Title, subtitle and a rule of 66 '=' characters; the help, bad-option and missing-file runs
// expect their output to start with exactly this.
const std::string kBanner =
    "\nQel Firmware Upgrade Utility\n"
    "Upgrades and verifies the controller firmware of Qel Systems\n" +
    std::string(66, '=') + "\n";

// Expected at the end of plain-text runs; the JSON run asserts that no "Press any key" appears at
// all.
const std::string kExitPrompt = "\nPress any key to exit ... \n";

// Puts a program name in front because ParseCommandLine reads argv as main receives it, with
// element 0 not an option; the vector holds only pointers, so the strings must outlive the call.
CommandLine Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "qel_fw_upgrade");
    return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

QelTest::ProcessResult RunUtility(const std::vector<std::string>& args) {
    // The built program's path comes first; the test's arguments follow it unchanged.
    std::vector<std::string> argv{QEL_FW_UPGRADE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    QelTest::ProcessOptions options;
    options.stdin_dev_null = true;  // must never wait for a key
    // Bounds every run; each test asserts timed_out is false before reading exit_code, so a hang
    // reports as a hang rather than as a wrong status.
    options.timeout = std::chrono::seconds(20);
    return QelTest::RunProcess(argv, options);
}

TEST(CommandLine, HelpTextIsExact) {
    EXPECT_EQ(Parse({}).help_text, kHelp);
}

// Verify and query can be set together ("-q -v"), an empty command line means help, and each -s
// value is kept as given, empty or holding commas.
TEST(CommandLine, ParsesOptionsAndPositionalFile) {
    struct Case {
        std::vector<const char*> args;
        std::string file;
        bool verify, query, help;
        std::vector<std::string> systems;
    } cases[] = {
        {{"image.mcs"}, "image.mcs", false, false, false, {}},
        {{"-m", "a.mcs"}, "a.mcs", false, false, false, {}},
        {{"--mcs", "b.mcs", "-q"}, "b.mcs", false, true, false, {}},
        {{"--verify"}, "", true, false, false, {}},
        {{"-q", "-v"}, "", true, true, false, {}},
        {{"--query"}, "", false, true, false, {}},
        {{"-h"}, "", false, false, true, {}},
        {{}, "", false, false, true, {}},
        {{"-s", "QEL1234", "c.mcs"}, "c.mcs", false, false, false, {"QEL1234"}},
        {{"d.mcs", "--system=1234:192.168.1.10"}, "d.mcs", false, false, false, {"1234:192.168.1.10"}},
        {{"-q", "--system", ""}, "", false, true, false, {""}},
        // Repeatable, in the order given; each -s is one system.
        {{"-s", "B", "-q", "--system=A,C", "-s", "B"}, "", false, true, false, {"B", "A,C", "B"}},
    };
    for (const auto& c : cases) {
        const CommandLine cmd = Parse(c.args);
        // The error text is streamed so that a failed case shows the parser's reason.
        EXPECT_FALSE(cmd.Rejected()) << cmd.error;
        EXPECT_EQ(cmd.image_file, c.file);
        EXPECT_EQ(cmd.verify, c.verify);
        EXPECT_EQ(cmd.query, c.query);
        EXPECT_EQ(cmd.show_help, c.help);
        EXPECT_EQ(cmd.systems, c.systems);
    }
}

// --all leaves systems empty; adding any -s must be refused, with an error that names --all.
TEST(CommandLine, AllTakesEverySystemButNotBesideNamedOnes) {
    const CommandLine all = Parse({"--all", "-v"});
    EXPECT_FALSE(all.Rejected()) << all.error;
    EXPECT_TRUE(all.all);
    EXPECT_TRUE(all.systems.empty());
    const CommandLine both = Parse({"--all", "-s", "QEL1234", "-q"});
    ASSERT_TRUE(both.Rejected());
    EXPECT_NE(both.error.find("--all"), std::string::npos) << both.error;
}

TEST(CommandLine, ScriptingOptions) {
    // Unlike a comma in --transport, a comma here does not split the value, so "/dev/a,b" stays
    // one path.
    const CommandLine cmd = Parse({"--json", "--list", "--serial-port", "/dev/ttyUSB0", "--serial-port=/dev/a,b"});
    EXPECT_FALSE(cmd.Rejected()) << cmd.error;
    EXPECT_TRUE(cmd.json);
    EXPECT_TRUE(cmd.list);
    EXPECT_FALSE(cmd.show_help);
    // Repeatable, in order, and a comma is part of a path.
    EXPECT_EQ(cmd.serial_ports, (std::vector<std::string>{"/dev/ttyUSB0", "/dev/a,b"}));
    EXPECT_TRUE(Parse({"--version"}).show_version);
    // --serial-port needs a value; with none after it the parse is refused.
    EXPECT_TRUE(Parse({"--serial-port"}).Rejected());
}

// A second image, by name or by -m in any mix, used to be dropped or to win
// without a word; a script that passed two images must learn that only one
// is ever sent.
TEST(CommandLine, ASecondImageIsRefused) {
    // Every mix of positional and -m images is refused; in each list the last argument is the
    // second image, including an empty -m value, quoted as ''.
    for (const std::vector<const char*>& args :
         {std::vector<const char*>{"a.mcs", "b.mcs"}, std::vector<const char*>{"-m", "a.mcs", "b.mcs"},
          std::vector<const char*>{"-m", "a.mcs", "-m", "b.mcs"}, std::vector<const char*>{"a.mcs", "-m", "b.mcs"},
          std::vector<const char*>{"--mcs=a.mcs", "-v", "--mcs", "b.mcs"}, std::vector<const char*>{"-q", "x", "b.mcs"},
          std::vector<const char*>{"-m", "a.mcs", "-m", ""}}) {
        const CommandLine cmd = Parse(args);
        ASSERT_TRUE(cmd.Rejected()) << args.back();
        EXPECT_NE(cmd.error.find("only one image file"), std::string::npos) << cmd.error;
        EXPECT_NE(cmd.error.find(std::string("'") + args.back() + "'"), std::string::npos) << cmd.error;
    }
    // The real program must end with status 255 (a -1 exit seen as an unsigned byte) before
    // scanning anything.
    const auto r = RunUtility({"a.mcs", "b.mcs"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.output.find("Scanning"), std::string::npos);
    EXPECT_NE(r.output.find("error parsing options: unexpected argument 'b.mcs'"), std::string::npos) << r.output;
}

// AsksForJson reads the raw argv on its own, so a command line the parser refuses can still be
// answered in JSON; after "--" the same word is no longer an option.
TEST(CommandLine, AsksForJsonEvenWhenTheParserRefuses) {
    const char* const refused[] = {"qel_fw_upgrade", "--bogus", "--json"};
    EXPECT_TRUE(AsksForJson(3, refused));
    const char* const after_end[] = {"qel_fw_upgrade", "--", "--json"};
    EXPECT_FALSE(AsksForJson(3, after_end));
}

TEST(Utility, VersionIsOneLineAndJsonAnswersEvenARefusedCommandLine) {
    const auto version = RunUtility({"--version"});
    ASSERT_FALSE(version.timed_out);
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.output, std::string("qel_fw_upgrade ") + QEL_VERSION + "\n");

    // Expected in order: the start object with schema 1, an error object with code command-line,
    // then the result with exit_status 255.
    const auto refused = RunUtility({"--json", "--bogus"});
    ASSERT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.exit_code, 255);
    // Standard error (merged here) carries the help; every line that is JSON
    // parses, the first is the start and the last the result.
    std::vector<nlohmann::json> objects;
    std::istringstream in(refused.output);
    for (std::string line; std::getline(in, line);) {
        // Only lines starting with '{' are parsed, because the help text from standard error is
        // mixed into the same captured output.
        if (!line.empty() && line.front() == '{') objects.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(objects.size(), 3u) << refused.output;
    EXPECT_EQ(objects[0]["schema"], 1);
    EXPECT_EQ(objects[1]["code"], "command-line");
    EXPECT_EQ(objects[2]["exit_status"], 255);
    // The result lists the error, and a command line that was refused asked
    // for no mode.
    EXPECT_EQ(objects[2]["errors"], nlohmann::json::array({"command-line"}));
    EXPECT_TRUE(objects[2]["mode"].is_null()) << objects[2];
    EXPECT_EQ(refused.output.find("Press any key"), std::string::npos) << refused.output;
}

// A value option at the end of the line ("-m", or "-s" after "-q") counts as a missing value, not
// as an empty one.
TEST(CommandLine, RejectsUnknownOptionsAndMissingValues) {
    EXPECT_TRUE(Parse({"-x"}).Rejected());
    EXPECT_TRUE(Parse({"--nonsense"}).Rejected());
    EXPECT_TRUE(Parse({"-m"}).Rejected());
    EXPECT_TRUE(Parse({"-q", "-s"}).Rejected());
}

TEST(Utility, HelpAndNoArgumentsPrintHelpAndExitZero) {
    // With no arguments the program behaves exactly like -h: same output and status 0, and
    // standard input from /dev/null keeps the final prompt from blocking.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, std::vector<std::string>{}}) {
        const auto r = RunUtility(args);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.output, kBanner + kHelp + "\n" + kExitPrompt);
    }
}

TEST(Utility, BadOptionPrintsParserMessageThenHelpAndFails) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"-m"}}) {
        SCOPED_TRACE(args.front());
        const auto r = RunUtility(args);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 255);
        const std::string expected_start = kBanner + "error parsing options: ";
        ASSERT_EQ(r.output.substr(0, expected_start.size()), expected_start);
        // Strips the leading dashes, so "--bogus" looks for "bogus" and "-m" for "m"; the parser's
        // message must name the option it refused.
        EXPECT_NE(r.output.find(args.front().substr(args.front().find_first_not_of('-'))), std::string::npos);
        // After the message come a blank line, the full help and the exit prompt, checked against
        // the tail of the output.
        const std::string expected_end = "\n" + kHelp + "\n" + kExitPrompt;
        ASSERT_GE(r.output.size(), expected_end.size());
        EXPECT_EQ(r.output.substr(r.output.size() - expected_end.size()), expected_end);
    }
}

// Images refused before any scan, however they are served: each ends at
// once, at the line that gives it away, without reading the rest.
TEST(Utility, EndlessOrOversizedImagesAreRefusedBeforeAnyScan) {
    // The process id in the folder name keeps concurrent test processes from sharing files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("qel_image_refusal_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string sparse = (folder / "sparse.mcs").string();
    { std::ofstream file(sparse); }
    std::filesystem::resize_file(sparse, 2ull << 30);  // 2 GiB of zero bytes, no line end
    const std::string long_line = (folder / "long.mcs").string();
    {
        std::ofstream file(long_line);
        file << ":00000001FF\n:" << std::string(600, '0') << "\n";
    }
    const std::string blank_lines = (folder / "blank.mcs").string();
    {
        std::ofstream file(blank_lines);
        // 1 << 20 newlines is 1 MiB, written 65 times for 65 MiB of empty lines; no line is long,
        // so only the 64 MiB size limit can refuse it.
        const std::string lines(1 << 20, '\n');
        for (int i = 0; i < 65; ++i) file << lines;
    }
    struct Case {
        std::string file;
        std::string message;
    } cases[] = {
        {"/dev/zero", " at line 1: line longer than 521 characters"},
        {sparse, " at line 1: line longer than 521 characters"},
        {long_line, " at line 2: line longer than 521 characters"},
        {blank_lines, ": the image is larger than 64 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto r = RunUtility({c.file});
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 255);
        // Every refusal reads "Invalid MCS file " plus the path plus the case's message.
        EXPECT_NE(r.output.find("Invalid MCS file " + c.file + c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Scanning"), std::string::npos);
    }
    std::filesystem::remove_all(folder);
}

TEST(Utility, MissingImageFileExitsMinusOneBeforeAnyScan) {
    // A path that cannot be opened must give exactly the banner, one line naming the path and the
    // exit prompt, with status 255.
    const auto r = RunUtility({"/nonexistent/fw.mcs"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_EQ(r.output, kBanner + "\nUnable to open /nonexistent/fw.mcs. Please check and try again.\n" + kExitPrompt);
    EXPECT_EQ(r.output.find("Scanning"), std::string::npos);
}

TEST(CommandLine, ScanImageAndHistoryOptions) {
    // The first --transport list holds "ethernet" and the second repeats it; the 64 upper-case hex
    // digits are stored in lower case; a host name is accepted as an address.
    const CommandLine cmd = Parse({"--transport", "ethernet,ftdi", "--transport=ethernet", "--address", "203.0.113.10",
                                   "--address=lab-7", "--expect-sha256", std::string(64, 'A').c_str(), "image.mcs"});
    EXPECT_FALSE(cmd.Rejected()) << cmd.error;
    // Each transport once, in the order named.
    EXPECT_EQ(cmd.transports, (std::vector<std::string>{"ethernet", "ftdi"}));
    EXPECT_EQ(cmd.addresses, (std::vector<std::string>{"203.0.113.10", "lab-7"}));
    EXPECT_EQ(cmd.expect_sha256, std::string(64, 'a'));
    EXPECT_EQ(cmd.image_file, "image.mcs");
    EXPECT_EQ(Parse({"--interface", "eth0", "--interface=eth1", "-q"}).interfaces,
              (std::vector<std::string>{"eth0", "eth1"}));

    // An optional count: bare --history means 20, and a following option such as --json is not
    // taken as its count.
    struct HistoryCase {
        std::vector<const char*> args;
        std::size_t count;
    } histories[] = {
        {{"--history"}, 20},
        {{"--history", "5"}, 5},
        {{"--history=7", "--json"}, 7},
        {{"--json", "--history", "--json"}, 20},
    };
    for (const auto& c : histories) {
        const CommandLine history = Parse(c.args);
        EXPECT_FALSE(history.Rejected()) << history.error;
        EXPECT_TRUE(history.show_history);
        EXPECT_EQ(history.history_count, c.count);
        // A history request takes no image, and none is set.
        EXPECT_TRUE(history.image_file.empty());
    }
}

// Each refusal names what is wrong; nothing of it reaches a scan.
TEST(CommandLine, RefusesContradictionsAndBadValuesOfTheNewOptions) {
    const std::string digest(64, 'a');
    // Each case is matched by a fragment of its error message, so the wording of every refusal is
    // pinned.
    struct Case {
        std::vector<const char*> args;
        std::string said;
    } cases[] = {
        {{"-v", "new.mcs"},
         "-v (--verify) has the controller check the image it already holds and does not compare "
         "it with a file: leave out 'new.mcs'"},
        {{"-m", "new.mcs", "-v", "-s", "X"}, "does not compare it with a file"},
        {{"--transport", "usb"}, "unknown transport 'usb'"},
        {{"--transport", "ethernet,", "-q"}, "an empty transport name"},
        {{"--transport=", "-q"}, "an empty transport name"},
        {{"--address", "", "-q"}, "--address: empty host"},
        {{"--expect-sha256", "abc", "a.mcs"}, "64 hexadecimal digits"},
        {{"--expect-sha256", digest.c_str(), "-q"}, "--expect-sha256 checks the image of an upgrade"},
        {{"--expect-sha256", digest.c_str()}, "--expect-sha256 checks the image of an upgrade"},
        {{"--history", "0"}, "--history: N is a number of records from 1"},
        {{"--history", "a.mcs"}, "--history only prints the history"},
        {{"--history", "-s", "X"}, "--history only prints the history"},
        {{"--serial-port", "/dev/ttyUSB0", "--transport", "ethernet", "-q"}, "--serial-port needs serial"},
        {{"--address", "203.0.113.10", "--transport", "ftdi", "-q"}, "--address needs ethernet"},
        {{"--interface", "eth0", "--transport", "serial", "-q"}, "--interface needs ethernet"},
        {{"--address", "203.0.113.10", "--interface", "eth0", "-q"}, "--address and --interface cannot be given"},
    };
    // ASSERT stops at the first case that is not refused, and its expected fragment is printed.
    for (const auto& c : cases) {
        const CommandLine cmd = Parse(c.args);
        ASSERT_TRUE(cmd.Rejected()) << c.said;
        EXPECT_NE(cmd.error.find(c.said), std::string::npos) << cmd.error;
    }
    // A bare -v is what it always was.
    EXPECT_FALSE(Parse({"-v", "-s", "X"}).Rejected());
}

// Every end before the scan is a JSON result whose errors hold the codes of
// its error events, in the mode the command line asked for; a pinned digest
// that matches lets the run go on to the scan.
TEST(Utility, EarlyEndsListTheirErrorCodesInTheJsonResult) {
    const QelTest::TempDir folder;
    const std::string image = folder.Path() + "/fw.mcs";
    // An MCS text for a 4096-byte random image, written as bytes so the file matches the text
    // exactly.
    const std::string text = QelTest::WriteMcs(QelTest::RandomImage(4096, 5));
    QelTest::WriteFileBytes(image, std::vector<std::uint8_t>(text.begin(), text.end()));
    const std::string cut = folder.Path() + "/cut.mcs";
    // Cuts at the first line end past the middle, so the file ends on a whole line and still must
    // be judged invalid.
    const std::string half = text.substr(0, text.find('\n', text.size() / 2) + 1);
    QelTest::WriteFileBytes(cut, std::vector<std::uint8_t>(half.begin(), half.end()));
    Sha256 digest;
    // The digest covers the same text that was written, so "right" matches the file and lets that
    // run reach the scan.
    digest.Update(text);
    const std::string right = digest.HexDigest();
    // Well formed as 64 hex digits, so that run is refused by the comparison, not by the format
    // check.
    const std::string wrong(64, '0');

    struct Case {
        std::vector<std::string> args;
        std::string code;
        const char* mode;  // null: the command line was refused
    } cases[] = {
        {{"--bogus"}, "command-line", nullptr},
        {{"-v", image}, "command-line", nullptr},
        {{"/nonexistent/fw.mcs"}, "image-unreadable", "upgrade"},
        {{cut}, "image-invalid", "upgrade"},
        {{"--expect-sha256", wrong, image}, "image-sha256-mismatch", "upgrade"},
        {{"--address", "255.255.255.255", "-q"}, "bad-address", "query"},
        {{"--interface", "nosuch0", "-v"}, "bad-interface", "verify"},
        // Past the digest to a scan of an empty network.
        {{"--expect-sha256", right, "--transport", "ethernet", image}, "no-system", "upgrade"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        // Every case runs with --json first, so each early end must close with a JSON result.
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = RunUtility(args);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 255);
        std::vector<nlohmann::json> objects;
        std::istringstream in(r.output);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.front() == '{') objects.push_back(nlohmann::json::parse(line));
        }
        ASSERT_FALSE(objects.empty()) << r.output;
        // The last JSON object must be the result, and its errors must hold exactly the one code
        // of the case.
        const nlohmann::json& result = objects.back();
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["errors"], nlohmann::json::array({c.code})) << result;
        if (c.mode == nullptr) {
            EXPECT_TRUE(result["mode"].is_null()) << result;
        } else {
            EXPECT_EQ(result["mode"], c.mode);
        }
    }
}

TEST(Utility, VerifyWithAnImageFileIsRefusedInPlainWords) {
    // The parser's refusal reaches the user with the prefix "error parsing options: ", and no scan
    // starts.
    const auto r = RunUtility({"-v", "new.mcs", "-s", "QEL1234"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 255);
    EXPECT_NE(r.output.find("error parsing options: -v (--verify) has the controller check the image it already "
                            "holds and does not compare it with a file"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Scanning"), std::string::npos);
}

}  // namespace
