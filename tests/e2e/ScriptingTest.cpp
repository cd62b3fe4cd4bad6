// The utility as scripts and operators meet it end to end: JSON Lines from
// the first object to the result, the system list, the live progress line
// on a terminal, Ctrl-C and SIGTERM in the middle of a run, the upgrade
// history, and device text that must not reach a terminal raw.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/Sha256.h"
#include "tests/e2e/TestBed.h"
#include "tests/support/McsImage.h"

namespace {

using nlohmann::json;
using QelTest::Count;
using QelTest::FindLine;
using QelTest::Lines;
using QelTest::TestBed;

// Every line of a JSON run's standard output, parsed; a line that is not
// one JSON object fails the test.
std::vector<json> JsonLines(const std::string& output) {
    // Lines that fail to parse are reported and left out, so the objects keep their order but may
    // be fewer than the lines; callers check the counts themselves.
    std::vector<json> objects;
    for (const std::string& line : Lines(output)) {
        json object;
        try {
            object = json::parse(line);
        } catch (const json::exception& e) {
            ADD_FAILURE() << "not JSON: '" << line << "': " << e.what();
            continue;
        }
        // On a non-const object, operator[] adds a missing "event" key as null, so an object
        // without one fails is_string instead of throwing; it is still kept in the list.
        EXPECT_TRUE(object.is_object() && object["event"].is_string()) << line;
        objects.push_back(object);
    }
    return objects;
}

// Keeps the objects whose "event" equals the given name, in output order; an empty vector means
// there were none.
std::vector<json> Events(const std::vector<json>& objects, const std::string& event) {
    std::vector<json> found;
    for (const json& object : objects) {
        if (object["event"] == event) found.push_back(object);
    }
    return found;
}

// Reads the whole file into a string. A file that cannot be opened gives empty text, so a missing
// history shows up as zero lines in the size checks.
std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Hex SHA-256 of the image file itself, the MCS text, which both the result object and the history
// line must report.
std::string Sha256Of(const std::string& path) {
    Sha256 digest;
    digest.Update(FileText(path));
    return digest.HexDigest();
}

// Runs the utility in `bed` with standard output apart from standard error.
struct SplitResult {
    QelTest::ProcessResult process;
    std::string stderr_text;
};
// Standard error goes to stderr.txt in the bed and is read back after the wait, so the process
// output holds standard output alone. Every call in the same bed reuses that path.
SplitResult RunSplit(TestBed& bed, const std::vector<std::string>& args,
                     std::chrono::milliseconds bound = std::chrono::seconds(90)) {
    const std::string err = bed.Path("stderr.txt");
    QelTest::LiveOptions options;
    options.stderr_file = err;
    auto utility = bed.Start(args, options);
    // Closing input makes any prompt meet end of input rather than hang until the bound runs out.
    utility->CloseInput();
    SplitResult result{utility->Wait(bound), {}};
    result.stderr_text = FileText(err);
    return result;
}

// The part before '@' comes back as the controller "version" and the part after it as "built", as
// the checks in the first test show.
const std::vector<std::string> kVersions{"--controller-version", "2.7.513@2023-11-30T14:05"};

TEST(E2eJson, UpgradeIsJsonLinesFromStartToResultAndLeavesAHistoryLine) {
    TestBed bed(1);
    // 160u << 10 is 163840 bytes, which takes 2.5 s to program at 65536 per second.
    const std::vector<std::uint8_t> image = QelTest::RandomImage(160u << 10, 71);
    const std::string file = bed.WriteImage("fw.mcs", image);
    const std::string flash = bed.Path("flash.bin");
    // About 2.5 s of programming: at least one progress event (every 2 s).
    std::vector<std::string> options{"--serial",     "QEL-JSON", "--firmware",     file,   "--flash-erased",
                                     "--flash-dump", flash,      "--program-rate", "65536"};
    options.insert(options.end(), kVersions.begin(), kVersions.end());
    bed.StartSim(0, options);

    // Only the image is given. With one system on the link and input closed, the run must still
    // select it, as the single "selected" event below checks.
    const SplitResult run = RunSplit(bed, {"--json", file});

    ASSERT_FALSE(run.process.timed_out) << run.process.output;
    EXPECT_EQ(run.process.exit_code, 0) << run.process.output << run.stderr_text;
    EXPECT_TRUE(QelTest::ReadFileBytes(flash) == QelTest::FlashOrder(image)) << "flash differs from the image";
    const auto objects = JsonLines(run.process.output);
    // Start, system, selected and result are the fewest objects a good run can give.
    ASSERT_GE(objects.size(), 4u) << run.process.output;
    EXPECT_EQ(objects.front()["event"], "start");
    EXPECT_EQ(objects.front()["schema"], 1);
    // The QEL_VERSION the test is built with must appear here and again in the history line.
    EXPECT_EQ(objects.front()["version"], QEL_VERSION);

    const std::string port = "QEL-JSON:" + bed.DeviceAddress(0);
    // The one system must come back with the port, transport and serial the simulator was given.
    // Its controller version string is split at '@' into "version" and "built".
    const auto systems = Events(objects, "system");
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0]["port"], port);
    EXPECT_EQ(systems[0]["transport"], "CM_ETH");
    EXPECT_EQ(systems[0]["serial"], "QEL-JSON");
    EXPECT_EQ(systems[0]["controller"]["model"], "Ulix3");
    EXPECT_EQ(systems[0]["controller"]["version"], "2.7.513");
    EXPECT_EQ(systems[0]["controller"]["built"], "2023-11-30T14:05");
    EXPECT_EQ(systems[0]["synthesiser"]["valid"], true);
    ASSERT_EQ(Events(objects, "selected").size(), 1u);

    std::vector<std::string> stages;
    for (const json& stage : Events(objects, "stage")) stages.push_back(stage["stage"]);
    // All eight stages must appear in this order; the history line below must record the same
    // count.
    EXPECT_EQ(stages, (std::vector<std::string>{"Started", "Initialize OK", "Check ID OK", "Entered Upgrade Mode",
                                                "Erase OK", "Program OK", "Verify OK", "Leaving Upgrade Mode"}));
    // Progress events appear during programming, and the image size and rate make at least one
    // certain.
    const auto progress = Events(objects, "progress");
    ASSERT_FALSE(progress.empty()) << run.process.output;
    for (const json& p : progress) {
        EXPECT_GT(p["rate"].get<double>(), 0.0) << p;
        EXPECT_TRUE(p["seconds_left"].is_number()) << p;
        // "bytes" may pass "total" by up to 64 before the check fails, so the count reported can
        // run slightly past the image size.
        EXPECT_LE(p["bytes"].get<unsigned>(), p["total"].get<unsigned>() + 64) << p;
    }
    EXPECT_TRUE(Events(objects, "error").empty()) << run.process.output;

    // The result must be the very last line, whatever came before it.
    const json& result = objects.back();
    EXPECT_EQ(result["event"], "result");
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["exit_status"], 0);
    EXPECT_EQ(result["port"], port);
    EXPECT_EQ(result["serial"], "QEL-JSON");
    EXPECT_EQ(result["image"]["path"], file);
    // The size is the MCS file's size on disk, not the byte count of the decoded image.
    EXPECT_EQ(result["image"]["size"], std::filesystem::file_size(file));
    EXPECT_EQ(result["image"]["sha256"], Sha256Of(file));
    EXPECT_EQ(result["controller_version_before"], "2.7.513");
    EXPECT_EQ(result["controller_version_after"], "2.7.513");
    EXPECT_GT(result["duration"].get<double>(), 0.0);
    // Nothing for a person on standard output, and no banner anywhere.
    EXPECT_EQ(Count(run.process.output, "Press any key"), 0u);
    EXPECT_EQ(Count(run.stderr_text, "Qel Firmware Upgrade Utility"), 0u) << run.stderr_text;

    // A fresh bed has no earlier history, so this run must have written exactly one line.
    const auto history = Lines(FileText(bed.HistoryFile()));
    ASSERT_EQ(history.size(), 1u);
    const json entry = json::parse(history[0]);
    EXPECT_EQ(entry["mode"], "upgrade");
    EXPECT_EQ(entry["result"], "ok");
    EXPECT_EQ(entry["port"], port);
    EXPECT_EQ(entry["version"], QEL_VERSION);
    EXPECT_EQ(entry["image"]["sha256"], Sha256Of(file));
    EXPECT_EQ(entry["before"]["controller"]["version"], "2.7.513");
    EXPECT_EQ(entry["after"]["controller"]["version"], "2.7.513");
    EXPECT_EQ(entry["stages"].size(), 8u);
    EXPECT_EQ(entry["exit_status"], 0);
    EXPECT_FALSE(entry["time"].get<std::string>().empty());
}

// Each failure a script can meet: standard output stays JSON Lines, an error
// event names it, and the result is last with the process's own status.
TEST(E2eJson, EveryFailureEndsWithItsErrorAndAResult) {
    // One failure: how many simulators to start, the options for each, the utility's arguments,
    // and the error code that must come first.
    struct Case {
        const char* what;
        int systems;                           // simulated systems, one per link
        std::vector<std::string> sim_options;  // for each of them
        std::vector<std::string> args;         // IMAGE stands for the image file
        // Left empty for the lost-connection case, whose first code is checked against two values
        // instead.
        std::string code;
        // When set, the simulator is killed once "Erase OK" is reported, and the image is made
        // large enough for programming to still be running then.
        bool kill_after_erase = false;
    };
    // "missing image" and "nothing found" start no simulator. The first must fail first on the
    // unreadable file; the second finds nobody on either link. "two systems, none named" leaves a
    // choice that closed input can never make.
    const std::vector<Case> cases{
        {"image cut short", 1, {}, {"CUT"}, "image-invalid"},
        {"missing image", 0, {}, {"/nonexistent/fw.mcs"}, "image-unreadable"},
        {"nothing found", 0, {}, {"-q"}, "no-system"},
        {"-s names nobody", 1, {}, {"-q", "-s", "nobody"}, "no-match"},
        {"two systems, none named", 2, {}, {"IMAGE"}, "choice-needed"},
        {"refused start", 1, {"--image-size", "2048"}, {"IMAGE"}, "not-started"},
        {"device error", 1, {"--upgrade-error", "crc"}, {"IMAGE"}, "crc-error"},
        {"lost connection", 1, {"--program-rate", "16384"}, {"IMAGE"}, "", true},
    };
    // Each case gets a new bed, so no history, file or simulator carries over between cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestBed bed(2);
        // 131072 bytes at a program rate of 16384 is 8 s of programming, which leaves time to kill
        // the simulator after "Erase OK" and before "Program OK". The other cases use 8192 bytes.
        const std::vector<std::uint8_t> image = QelTest::RandomImage(c.kill_after_erase ? 131072 : 8192, 72);
        const std::string file = bed.WriteImage("fw.mcs", image);
        // The MCS text is produced again only so it can be cut; fw.mcs itself stays whole.
        const std::string text = QelTest::WriteMcs(image);
        const std::string cut = bed.Path("cut.mcs");
        // Keeps the text up to and including the first newline at or past its midpoint, so the cut
        // ends on a whole line. For example, with 1000 characters and a newline at 520, 521
        // characters remain. Because npos + 1 wraps to 0, a text with no newline past its midpoint
        // would give an empty file.
        std::ofstream(cut) << text.substr(0, text.find('\n', text.size() / 2) + 1);
        // Pointers to the bed's simulators, so that one can be killed later by its process id.
        std::vector<QelTest::BackgroundProcess*> sims;
        for (int link = 0; link < c.systems; ++link) {
            std::vector<std::string> options{"--firmware", file, "--serial", "QEL-F" + std::to_string(link)};
            options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
            // Serials "QEL-F0", "QEL-F1" keep the systems on the two links apart.
            sims.push_back(&bed.StartSim(link, options));
        }
        std::vector<std::string> args{"--json"};
        // "CUT" becomes the cut file; any other argument passes through unchanged.
        for (const std::string& arg : c.args) args.push_back(arg == "IMAGE" ? file : arg == "CUT" ? cut : arg);

        QelTest::ProcessResult process;
        if (c.kill_after_erase) {
            // Standard error goes to a file as in RunSplit, so standard output is JSON only. The
            // utility is started here directly because the test must act while it is still
            // running.
            auto utility = bed.Start(args, {false, bed.Path("stderr.txt")});
            utility->CloseInput();
            // The quotes match "Erase OK" as a JSON string value, the form the stage event writes
            // it in.
            ASSERT_TRUE(utility->WaitForOutput("\"Erase OK\"", std::chrono::seconds(60))) << utility->Output();
            // SIGKILL ends the simulator at once, in the middle of programming, while the utility
            // is still waiting on its link.
            ASSERT_EQ(kill(sims.front()->Pid(), SIGKILL), 0);
            process = utility->Wait(std::chrono::seconds(90));
        } else {
            process = RunSplit(bed, args).process;
        }

        ASSERT_FALSE(process.timed_out) << process.output;
        // However each case fails, the process status must be 255, and the result object must say
        // the same.
        EXPECT_EQ(process.exit_code, 255) << process.output;
        const auto objects = JsonLines(process.output);
        // At least the start object, one error and the result.
        ASSERT_GE(objects.size(), 3u) << process.output;
        EXPECT_EQ(objects.front()["event"], "start");
        const json& result = objects.back();
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["ok"], false);
        EXPECT_EQ(result["exit_status"], 255);
        // The first error must be the one the case names; later errors may follow it.
        const auto errors = Events(objects, "error");
        ASSERT_FALSE(errors.empty()) << process.output;
        std::vector<std::string> codes;
        for (const json& error : errors) {
            codes.push_back(error["code"]);
            // Every error must carry at least one line of text.
            EXPECT_FALSE(error["lines"].empty()) << error;
        }
        if (c.kill_after_erase) {
            // The run ends as a timeout; whether the link said so first
            // depends on how the simulator's end reached the socket.
            EXPECT_TRUE(codes.front() == "connection-lost" || codes.front() == "timed-out") << codes.front();
            // The kill came before programming ended, so no "Program OK" stage may appear.
            EXPECT_EQ(Count(process.output, "\"Program OK\""), 0u);
        } else {
            EXPECT_EQ(codes.front(), c.code) << process.output;
        }
    }
}

TEST(E2eList, ListsEverySystemOnOneLineWithoutAPrompt) {
    TestBed bed(2);
    // The first system gets the shared versions. The second gets its own controller version and no
    // synthesiser version.
    std::vector<std::string> options_a{"--serial", "QEL-L-A"};
    options_a.insert(options_a.end(), kVersions.begin(), kVersions.end());
    bed.StartSim(0, options_a);
    bed.StartSim(1, {"--serial", "QEL-L-B", "--controller-version", "3.1.7@2024-02-29T23:59"});

    const SplitResult run = RunSplit(bed, {"--list"});
    ASSERT_FALSE(run.process.timed_out);
    EXPECT_EQ(run.process.exit_code, 0) << run.process.output << run.stderr_text;
    auto lines = Lines(run.process.output);
    // The lines are sorted because the order in which the two links' systems are found is not
    // fixed.
    std::sort(lines.begin(), lines.end());
    // Each system takes exactly one tab-separated line: port, transport, serial, controller model,
    // controller version, and a last "Ulix3" column.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "QEL-L-A:" + bed.DeviceAddress(0) + "\tCM_ETH\tQEL-L-A\tUlix3\t2.7.513\tUlix3",
                         "QEL-L-B:" + bed.DeviceAddress(1) + "\tCM_ETH\tQEL-L-B\tUlix3\t3.1.7\tUlix3",
                     }));
    // The scan message goes to standard error, which keeps standard output to the list lines
    // alone.
    EXPECT_NE(run.stderr_text.find("Scanning for Qel Systems"), std::string::npos) << run.stderr_text;
    EXPECT_EQ(Count(run.stderr_text + run.process.output, "Press any key"), 0u);
    EXPECT_EQ(Count(run.stderr_text + run.process.output, "Select a system"), 0u);

    // The same bed is scanned again, this time as JSON: there must be two system events, and the
    // last object must mark the list mode as ok.
    const SplitResult machine = RunSplit(bed, {"--list", "--json"});
    EXPECT_EQ(machine.process.exit_code, 0);
    const auto objects = JsonLines(machine.process.output);
    EXPECT_EQ(Events(objects, "system").size(), 2u);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back()["mode"], "list");
    EXPECT_EQ(objects.back()["ok"], true);
}

TEST(E2eList, NoSystemIsStatus255WithNothingOnStandardOutput) {
    // One link and no simulator, so the scan finds nothing.
    TestBed bed(1);
    const SplitResult run = RunSplit(bed, {"--list"});
    ASSERT_FALSE(run.process.timed_out);
    EXPECT_EQ(run.process.exit_code, 255);
    // Standard output must stay empty; the message appears only on standard error.
    EXPECT_EQ(run.process.output, "");
    EXPECT_NE(run.stderr_text.find("Cannot find system to upgrade."), std::string::npos) << run.stderr_text;
}

// On a terminal the progress line is redrawn in place with the rate and the
// time left, and the next stage line starts on a line of its own.
TEST(E2eLiveTerminal, ProgressIsRedrawnInPlaceWithRateAndTimeLeft) {
    TestBed bed(1);
    // 128u << 10 is 131072 bytes, about 2 s of programming at 65536 per second.
    const std::vector<std::uint8_t> image = QelTest::RandomImage(128u << 10, 73);
    const std::string file = bed.WriteImage("fw.mcs", image);
    bed.StartSim(0, {"--serial", "QEL-TTY", "--firmware", file, "--flash-erased", "--program-rate", "65536"});

    QelTest::LiveOptions options;
    // Running on a terminal turns on the redrawn progress line this test checks.
    options.terminal = true;
    // -s names the system, so there is no choice to make; the run stops at the exit prompt, which
    // one typed key answers.
    auto utility = bed.Start({"-s", "QEL-TTY", file}, options);
    ASSERT_TRUE(utility->WaitForOutput("Press any key to exit ... ", std::chrono::seconds(90))) << utility->Output();
    utility->Type("x");
    const auto result = utility->Wait(std::chrono::seconds(30));

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    const std::string& out = result.output;
    // The terminal turns each line end into CR LF.
    const std::size_t first = out.find("\rTransferred ");
    ASSERT_NE(first, std::string::npos) << out;
    // Each redraw begins with a carriage return, so three of them show the line was rewritten in
    // place at least three times.
    EXPECT_GE(Count(out, "\rTransferred "), 3u) << "redrawn at each poll";
    EXPECT_NE(out.find("KiB/s, "), std::string::npos) << out;
    // Each redraw ends with ESC [K, which erases to the end of the line, so a shorter line leaves
    // nothing behind from a longer one.
    EXPECT_NE(out.find(" s left\x1b[K"), std::string::npos) << out;
    const std::size_t programmed = out.find("F/W Upgrade: Program OK");
    ASSERT_NE(programmed, std::string::npos) << out;
    EXPECT_GT(programmed, first);
    // The two characters before the stage text must be CR LF, which shows the last progress line
    // was ended before the stage line was written.
    EXPECT_EQ(out.substr(programmed - 2, 2), "\r\n") << "the stage line must start a line of its own";
    EXPECT_NE(out.find("F/W Upgrade: DONE!\r\nPlease cycle power to enable upgrade\r\n"), std::string::npos) << out;
}

// Ctrl-C and SIGTERM while the flash is being programmed: one line naming
// the stage and what it means, status 255 at once, and the history says so.
TEST(E2eInterrupt, StopDuringProgrammingSaysWhatTheControllerHoldsAndIsRecorded) {
    for (int signo : {SIGINT, SIGTERM}) {
        const std::string name = signo == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        TestBed bed(1);
        // 262144 bytes at 16384 per second is 16 s of programming, so the signal lands while
        // programming is still running.
        const std::vector<std::uint8_t> image = QelTest::RandomImage(262144, 74);
        const std::string file = bed.WriteImage("fw.mcs", image);
        bed.StartSim(0, {"--serial", "QEL-INT", "--firmware", file, "--flash-erased", "--program-rate", "16384"});

        // No -s is given here: the utility asks for a choice, and "1\n" picks the only system.
        auto utility = bed.Start({file});
        utility->Type("1\n");
        ASSERT_TRUE(utility->WaitForOutput("F/W Upgrade: Erase OK\n", std::chrono::seconds(60))) << utility->Output();
        // The signal goes to the utility itself, not to the simulator.
        ASSERT_EQ(kill(utility->Pid(), signo), 0);
        const auto result = utility->Wait(std::chrono::seconds(20));

        ASSERT_FALSE(result.timed_out) << result.output;
        // A signal of 0 means the process exited by itself; a nonzero value would mean the signal
        // ended it.
        EXPECT_EQ(result.signal, 0) << "killed by the signal instead of ending itself";
        EXPECT_EQ(result.exit_code, 255) << result.output;
        const std::string line = "F/W Upgrade: interrupted by " + name +
                                 " after Erase OK: the flash is erased and only partly programmed; run the upgrade "
                                 "again before cycling power.";
        // The interruption message must be the very last line of output.
        EXPECT_TRUE(result.output.ends_with(line + "\n")) << result.output;
        EXPECT_EQ(Count(result.output, "DONE!"), 0u);
        EXPECT_EQ(Count(result.output, "Press any key"), 0u);

        const auto history = Lines(FileText(bed.HistoryFile()));
        ASSERT_EQ(history.size(), 1u);
        const json entry = json::parse(history[0]);
        EXPECT_EQ(entry["result"], "interrupted");
        // The only error recorded is "interrupted", and the last stage recorded is the one reached
        // before the signal.
        EXPECT_EQ(entry["errors"], json::array({"interrupted"}));
        EXPECT_EQ(entry["stages"].back(), "Erase OK");
        EXPECT_EQ(entry["exit_status"], 255);
    }
}

// A stop at any point ends the session as any session ends: in JSON the
// result is the last line (ok false, the code "interrupted"), the text says
// what was interrupted, the status is 255, and the process ends by itself,
// not by the signal. Here during the scan, and in JSON while the flash is
// being programmed, where the result also says the stage reached.
TEST(E2eInterrupt, AStopDuringTheScanOrARunEndsWithTheResult) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // before "-s QEL-STOP"
        bool json;
        int signo;
        std::string wait_for;  // the output that comes just before the stop
        std::string said;       // the text form's last line, the JSON form's error line
        std::string stage;      // the last stage in the result; empty: none
    };
    // The two scan cases expect no stage and no chosen system; only the programming case reaches a
    // stage.
    const Case cases[] = {
        {"text, scan", {}, false, SIGINT, "Scanning for Qel Systems ... please wait ... \n",
         "Interrupted by SIGINT: the scan was interrupted, before any system was chosen.", ""},
        // A query checks no image: the start line comes just before the scan.
        {"JSON, scan", {"--json", "-q"}, true, SIGTERM, "\"event\":\"start\"",
         "Interrupted by SIGTERM: the scan was interrupted, before any system was chosen.", ""},
        {"JSON, programming", {"--json"}, true, SIGTERM, "\"stage\":\"Erase OK\"",
         "F/W Upgrade: interrupted by SIGTERM after Erase OK: the flash is erased and only partly programmed; run "
         "the upgrade again before cycling power.",
         "Erase OK"},
    };
    // One bed and one simulator serve all three cases; each case starts a new utility against the
    // same simulator.
    TestBed bed(1);
    // 256u << 10 is 262144 bytes, 16 s of programming at 16384 per second, so the programming case
    // is still running when the signal comes.
    const std::string file = bed.WriteImage("fw.mcs", QelTest::RandomImage(256u << 10, 76));
    bed.StartSim(0, {"--serial", "QEL-STOP", "--firmware", file, "--flash-erased", "--program-rate", "16384"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QelTest::LiveOptions options;
        options.stderr_file = bed.Path("stderr.txt");
        std::vector<std::string> args = c.args;
        // -s picks the system by serial and the image comes last, so no prompt has to be answered
        // with input closed.
        args.insert(args.end(), {"-s", "QEL-STOP", file});
        auto utility = bed.Start(args, options);
        utility->CloseInput();
        ASSERT_TRUE(utility->WaitForOutput(c.wait_for, std::chrono::seconds(60))) << utility->Output();
        ASSERT_EQ(kill(utility->Pid(), c.signo), 0);
        const auto result = utility->Wait(std::chrono::seconds(30));

        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.signal, 0) << "killed by the signal instead of ending itself";
        EXPECT_EQ(result.exit_code, 255) << result.output;
        // A text case needs only its last line to say what was interrupted, with no exit prompt
        // after it.
        if (!c.json) {
            EXPECT_TRUE(result.output.ends_with(c.said + "\n")) << result.output;
            EXPECT_EQ(Count(result.output, "Press any key"), 0u);
            continue;
        }
        const auto objects = JsonLines(result.output);
        ASSERT_FALSE(objects.empty()) << result.output;
        const json& last = objects.back();
        EXPECT_EQ(last["event"], "result") << result.output;
        EXPECT_EQ(last["ok"], false);
        EXPECT_EQ(last["exit_status"], 255);
        // The JSON result flags the stop, names "interrupted" as its last error, and reports zero
        // answers lost.
        EXPECT_EQ(last["interrupted"], true);
        ASSERT_FALSE(last["errors"].empty()) << result.output;
        EXPECT_EQ(last["errors"].back(), "interrupted");
        EXPECT_EQ(last["answers_lost"], 0);
        const auto errors = Events(objects, "error");
        ASSERT_FALSE(errors.empty());
        // The last error's text is exactly the single line the text form would end with.
        EXPECT_EQ(errors.back()["lines"], json::array({c.said}));
        // With no stage expected, the stop must come before any "selected" event; otherwise the
        // result's last stage must be the one reached.
        if (c.stage.empty()) {
            EXPECT_TRUE(Events(objects, "selected").empty()) << "a system was chosen after the stop";
        } else {
            EXPECT_EQ(last["stages"].back(), c.stage);
        }
    }
}

// A history that cannot be written costs one warning line, never the run;
// a verify run is recorded too.
TEST(E2eHistory, AnUnwritableHistoryWarnsOnceAndTheRunStillSucceeds) {
    TestBed bed(1);
    const std::string file = bed.WriteImage("fw.mcs", QelTest::RandomImage(8192, 75));
    bed.StartSim(0, {"--firmware", file});
    // The folder the history belongs in, under the bed's "home" path.
    const std::string folder = bed.Path("home") + "/.local/state/qel_fw_upgrade";
    std::filesystem::create_directories(bed.Path("home") + "/.local/state");
    // Someone else's file where the history folder belongs.
    std::filesystem::create_directories(bed.Path("elsewhere"));
    // A symlink to another folder takes the history folder's place. The utility must not write
    // through it, so "elsewhere" stays empty.
    ASSERT_EQ(symlink(bed.Path("elsewhere").c_str(), folder.c_str()), 0);

    // A verify run that picks system 1. Only the history is affected, so the run still ends with
    // status 0 and a single warning.
    const auto result = bed.Run({"-v"}, "1\n");
    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(Count(result.output, "Warning: the upgrade history was not written"), 1u) << result.output;
    EXPECT_TRUE(std::filesystem::is_empty(bed.Path("elsewhere")));

    // std::filesystem::remove deletes the link, not the folder it points to, so the next run finds
    // no history folder at all.
    std::filesystem::remove(folder);
    const auto recorded = bed.Run({"-v"}, "1\n");
    EXPECT_EQ(recorded.exit_code, 0) << recorded.output;
    EXPECT_EQ(Count(recorded.output, "Warning"), 0u) << recorded.output;
    // The second run makes the folder itself and writes one line for the verify run.
    const auto history = Lines(FileText(bed.HistoryFile()));
    ASSERT_EQ(history.size(), 1u);
    const json entry = json::parse(history[0]);
    EXPECT_EQ(entry["mode"], "verify");
    EXPECT_EQ(entry["result"], "ok");
    // A verify run has no image and no "after" state, so both are null.
    EXPECT_TRUE(entry["image"].is_null());
    EXPECT_TRUE(entry["after"].is_null());
    struct stat status {};
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    // The folder the utility made must be open to its owner only: mode bits 0700, with the
    // file-type bits masked off by 0777.
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// A unit whose serial number carries escape sequences: the list and the
// connecting line show it with the controls replaced; JSON keeps the text,
// escaped.
TEST(E2eDeviceText, ASerialNumberWithEscapeSequencesNeverReachesTheTerminalRaw) {
    TestBed bed(1);
    const std::string serial = "QEL\x1b[2J\x1b[31mX\x07";
    bed.StartSim(0, {"--serial", serial});
    // Each control character shows as '?': "\x1b[2J" becomes "?[2J", "\x1b[31m" becomes "?[31m"
    // and "\x07" becomes "?", followed by the colon and address.
    const std::string shown = "QEL?[2J?[31mX?:" + bed.DeviceAddress(0);

    const auto result = bed.Run({"-q"}, "1\n");
    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // Neither ESC nor BEL may appear anywhere in the text output.
    EXPECT_EQ(result.output.find('\x1b'), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find('\x07'), std::string::npos) << result.output;
    // The list entry and the connecting line must both use the replaced form.
    EXPECT_EQ(Count(result.output, "  1) " + shown + "\n"), 1u) << result.output;
    EXPECT_EQ(Count(result.output, "Connecting to QEL System on port: " + shown + "\n"), 1u) << result.output;

    const SplitResult machine = RunSplit(bed, {"--json", "-q"});
    const auto objects = JsonLines(machine.process.output);
    const auto systems = Events(objects, "system");
    ASSERT_EQ(systems.size(), 1u) << machine.process.output;
    // Once parsed, the JSON serial must equal the raw serial, controls included.
    EXPECT_EQ(systems[0]["serial"], serial);
    // The controls are escaped in the JSON text itself, so no raw ESC byte reaches standard
    // output.
    EXPECT_EQ(machine.process.output.find('\x1b'), std::string::npos);
}

}  // namespace
