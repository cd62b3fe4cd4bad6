// Several systems at once end to end: simulated systems sharing one link (so
// one discovery finds them all), upgraded together by one process, in text
// and in JSON, with one of them failing; and -s naming exactly the systems
// it runs.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/TestBed.h"
#include "tests/support/McsImage.h"

namespace {

using nlohmann::json;
using QelTest::Count;
using QelTest::Lines;
using QelTest::TestBed;

// Reads the whole file; a missing file gives an empty string and so no lines.
std::string TextOfFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of `output` that start with `prefix`, without it.
std::vector<std::string> LinesOf(const std::string& output, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(output)) {
        // `rfind` with position 0 matches only at the start of the line. For example, "[P] Erase
        // OK" with prefix "[P] " yields "Erase OK".
        if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
    }
    return found;
}

// Four systems, the third of which fails its image check: every other
// flash holds the image, the failure is told under its own port only, the
// summary and the exit status say so, every run goes into the history; the
// same in JSON, where every event of a run carries its port.
TEST(E2eManySystems, FourUpgradeTogetherAndOneFailureStaysItsOwn) {
    TestBed bed(1);
    // 24u << 10 is 24 × 1024 = 24576 bytes.
    const std::vector<std::uint8_t> image = QelTest::RandomImage(24u << 10, 81);
    const std::string file = bed.WriteImage("fw.mcs", image);
    constexpr int kSystems = 4;
    // An index, so the failing system is the third: serial QEL-M2.
    constexpr int kFailing = 2;
    std::vector<std::string> ports;
    std::vector<std::string> flashes;
    for (int unit = 0; unit < kSystems; ++unit) {
        const std::string serial = "QEL-M" + std::to_string(unit);
        // A port name is the serial, a colon and the unit's address, for example "QEL-M0:"
        // followed by unit 0's address. These names prefix the utility's lines, its summary rows
        // and its history entries.
        ports.push_back(serial + ":" + bed.DeviceAddress(0, unit));
        flashes.push_back(bed.Path("flash" + std::to_string(unit) + ".bin"));
        // Each simulated unit writes to its own flash file, which the checks below read back and
        // compare with the image in flash order.
        std::vector<std::string> options{"--serial",     serial,         "--firmware", file, "--flash-erased",
                                         "--flash-dump", flashes.back(), "--phase-ms", "20", "--erase-ms",
                                         "100"};
        // Only unit 2 is made to fail. The text output shows this as "CRC Error" and the JSON
        // output as the code "crc-error".
        if (unit == kFailing) options.insert(options.end(), {"--upgrade-error", "crc"});
        bed.StartSim(0, options, unit);
    }

    // Empty standard input and a 60 s bound. Exit status 255 is expected because one of the four
    // systems fails.
    const auto text = bed.Run({"--all", file}, "", std::chrono::seconds(60));
    ASSERT_FALSE(text.timed_out) << text.output;
    EXPECT_EQ(text.exit_code, 255) << text.output;
    EXPECT_EQ(Count(text.output, "Discovered 4 Qel Systems: \n"), 1u) << text.output;
    const std::vector<std::string> lines = Lines(text.output);
    for (int unit = 0; unit < kSystems; ++unit) {
        SCOPED_TRACE(ports[unit]);
        // Only this unit's lines, with its "[port] " prefix stripped, so a line from another unit
        // cannot satisfy the checks.
        const std::vector<std::string> own = LinesOf(text.output, "[" + ports[unit] + "] ");
        const auto has = [&](const std::string& line) { return std::find(own.begin(), own.end(), line) != own.end(); };
        EXPECT_TRUE(has("Connecting to QEL System on port: " + ports[unit])) << text.output;
        EXPECT_TRUE(has("F/W Upgrade: Erase OK")) << text.output;
        // Comparing with a bool checks both directions: the CRC line appears for the failing unit
        // and for no other.
        EXPECT_EQ(has("F/W Upgrade: CRC Error"), unit == kFailing) << text.output;
        EXPECT_EQ(has("F/W Upgrade: DONE!"), unit != kFailing) << text.output;
        if (unit != kFailing) {
            EXPECT_TRUE(QelTest::ReadFileBytes(flashes[unit]) == QelTest::FlashOrder(image)) << "flash differs";
        }
        // The dots in the port are escaped so that they match literally. A row reads: port,
        // serial, OK or "FAILED (crc-error)", version 2.3.47, the new version or "-", a number,
        // then a rate in KiB/s or "-".
        const std::regex row("  " + std::regex_replace(ports[unit], std::regex(R"([.])"), R"(\.)") + " +QEL-M" +
                             std::to_string(unit) + " +" + (unit == kFailing ? R"(FAILED \(crc-error\))" : "OK") +
                             " +2\\.3\\.47 +" + (unit == kFailing ? "-" : "2\\.3\\.47") + " +[0-9.]+ +" +
                             (unit == kFailing ? "-" : "[0-9.]+ KiB/s"));
        // Exactly one summary row per unit matches, so no row is duplicated.
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& line) { return std::regex_match(line, row); }),
                  1)
            << text.output;
    }
    // Nothing of a run comes without its port; the verdict comes once.
    EXPECT_EQ(Count(text.output, "\nF/W Upgrade:"), 0u) << text.output;
    EXPECT_EQ(Count(text.output, "CRC Error"), 1u) << text.output;
    EXPECT_EQ(Count(text.output, "\nUpgraded 3 of 4 Qel Systems.\n"), 1u) << text.output;
    // The run ends with the prompt and no newline after it.
    EXPECT_TRUE(text.output.ends_with("\nPress any key to exit ... ")) << text.output;
    std::map<std::string, std::string> history;
    // The history file holds one JSON object per line. Keying by port means the size check below
    // counts distinct ports.
    for (const std::string& line : Lines(TextOfFile(bed.HistoryFile()))) {
        const json entry = json::parse(line);
        history[entry["port"]] = entry["result"];
    }
    EXPECT_EQ(history.size(), 4u);
    for (int unit = 0; unit < kSystems; ++unit) EXPECT_EQ(history[ports[unit]], unit == kFailing ? "failed" : "ok");

    // The same systems again, for a script.
    for (const std::string& flash : flashes) std::remove(flash.c_str());
    // The flash files were removed just before this run, so the final flash checks read what this
    // run wrote, not the text run's leftovers.
    const auto machine = bed.Run({"--json", "--all", file}, "", std::chrono::seconds(60));
    ASSERT_FALSE(machine.timed_out) << machine.output;
    EXPECT_EQ(machine.exit_code, 255) << machine.output;
    std::vector<json> events;
    for (const std::string& line : Lines(machine.output)) {
        // Every output line must parse as JSON; a stray text line fails the test here.
        ASSERT_NO_THROW(events.push_back(json::parse(line))) << line;
    }
    ASSERT_GT(events.size(), 2u);
    EXPECT_EQ(events.front()["event"], "start");
    std::map<std::string, bool> results;
    std::map<std::string, std::vector<std::string>> errors;
    for (const json& event : events) {
        const std::string name = event["event"];
        // Only these three event kinds may lack a port. Every other event must carry its port as a
        // string.
        if (name == "start" || name == "system" || name == "summary") continue;
        ASSERT_TRUE(event.contains("port") && event["port"].is_string()) << event;
        // Keyed by port, so a second result for the same port would replace the first and make the
        // map comparison below catch a wrong value.
        if (name == "result") results[event["port"]] = event["ok"];
        if (name == "error") errors[event["port"]].push_back(event["code"]);
    }
    std::map<std::string, bool> expected_results;
    for (int unit = 0; unit < kSystems; ++unit) expected_results[ports[unit]] = unit != kFailing;
    EXPECT_EQ(results, expected_results);
    // Only the failing port has errors, and it has exactly one code.
    EXPECT_EQ(errors, (std::map<std::string, std::vector<std::string>>{{ports[kFailing], {"crc-error"}}}));
    const json& summary = events.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["ok"], false);
    EXPECT_EQ(summary["exit_status"], 255);
    // The summary lists all four systems, the successful ones included.
    EXPECT_EQ(summary["systems"].size(), 4u);
    for (int unit = 0; unit < kSystems; ++unit) {
        if (unit == kFailing) continue;
        EXPECT_TRUE(QelTest::ReadFileBytes(flashes[unit]) == QelTest::FlashOrder(image)) << ports[unit];
    }
}

// -s given more than once takes exactly the systems named, each once; two
// names for port names with one serial number (maybe one unit reached twice)
// touch nothing; --all takes one port name per serial number and says which
// it left out.
TEST(E2eManySystems, RepeatedSystemOptionTakesExactlyThoseNamed) {
    TestBed bed(1);
    // Units 0 and 2 share the serial QEL-S1, so the same serial is reached through two port names.
    const std::vector<std::string> serials{"QEL-S1", "QEL-S2", "QEL-S1"};
    std::vector<std::string> ports;
    for (int unit = 0; unit < 3; ++unit) {
        ports.push_back(serials[unit] + ":" + bed.DeviceAddress(0, unit));
        bed.StartSim(0, {"--serial", serials[unit]}, unit);
    }
    const auto connected = [](const std::string& output) {
        std::vector<std::string> found;
        // The bracketed prefix must equal the port named in the message, so a line counts only for
        // its own port. The result is sorted so that the order of parallel output does not matter.
        static const std::regex line(R"(\[([^\]]+)\] Connecting to QEL System on port: (.*))");
        std::smatch match;
        for (const std::string& text : Lines(output)) {
            if (std::regex_match(text, match, line) && match[1] == match[2]) found.push_back(match[1]);
        }
        std::sort(found.begin(), found.end());
        return found;
    };

    // QEL-S2 is named twice and unit 0 by its port name. Duplicates are taken once, so two systems
    // are queried.
    const auto named = bed.Run({"-q", "-s", "QEL-S2", "-s", ports[0], "-s", "QEL-S2"});
    ASSERT_FALSE(named.timed_out) << named.output;
    EXPECT_EQ(named.exit_code, 0) << named.output;
    // Sorted, `ports[0]` (QEL-S1:...) comes before `ports[1]` (QEL-S2:...), which matches the
    // sorted `connected` result.
    EXPECT_EQ(connected(named.output), (std::vector<std::string>{ports[0], ports[1]})) << named.output;
    EXPECT_EQ(Count(named.output, "Connecting to QEL System"), 2u) << named.output;
    EXPECT_EQ(Count(named.output, "\nQueried 2 of 2 Qel Systems.\n"), 1u) << named.output;

    // Two port names with one serial: the utility reports the clash, exits 255 and connects to
    // nothing.
    const auto twice = bed.Run({"-q", "-s", ports[0], "-s", ports[2]});
    ASSERT_FALSE(twice.timed_out) << twice.output;
    EXPECT_EQ(twice.exit_code, 255) << twice.output;
    EXPECT_EQ(Count(twice.output, ports[0] + " and " + ports[2] + " have the same serial number"), 1u) << twice.output;
    EXPECT_EQ(Count(twice.output, "Connecting to QEL System"), 0u) << twice.output;

    const auto all = bed.Run({"-q", "--all"});
    ASSERT_FALSE(all.timed_out) << all.output;
    EXPECT_EQ(all.exit_code, 0) << all.output;
    const std::vector<std::string> taken = connected(all.output);
    ASSERT_EQ(taken.size(), 2u) << all.output;
    // QEL-S1 sorts before QEL-S2, so `taken[1]` must be unit 1. `taken[0]` is whichever QEL-S1
    // port was kept, and the other one is the port left out.
    EXPECT_EQ(taken[1], ports[1]);
    const std::string left_out = taken[0] == ports[0] ? ports[2] : ports[0];
    EXPECT_EQ(Count(all.output, "Warning: " + left_out + " is left out: it has the serial number of " + taken[0]), 1u)
        << all.output;
}

// Ctrl-C stops every run at once, each telling the stage its controller was
// left in (here one programming, one still erasing), and the summary and the
// history say interrupted for both; in JSON the summary is the last line.
TEST(E2eManySystems, CtrlCStopsEveryRunEachInItsOwnStage) {
    TestBed bed(1);
    // 64 KiB, so unit 0's programming at the limited rate is still running when the signal comes.
    const std::string file = bed.WriteImage("fw.mcs", QelTest::RandomImage(64u << 10, 83));
    const std::vector<std::string> ports{"QEL-C0:" + bed.DeviceAddress(0, 0), "QEL-C1:" + bed.DeviceAddress(0, 1)};
    bed.StartSim(0, {"--serial", "QEL-C0", "--firmware", file, "--phase-ms", "20", "--program-rate", "8192"}, 0);
    // A 20000 ms erase outlasts the waits below, so unit 1 is still erasing when interrupted.
    bed.StartSim(0, {"--serial", "QEL-C1", "--firmware", file, "--phase-ms", "20", "--erase-ms", "20000"}, 1);

    const auto utility = bed.Start({"--all", file});
    // No keypress can arrive; the checks below expect an interrupted run not to prompt at all.
    utility->CloseInput();
    ASSERT_TRUE(utility->WaitForOutput("[" + ports[0] + "] F/W Upgrade: Erase OK\n", std::chrono::seconds(20)))
        << utility->Output();
    ASSERT_TRUE(
        utility->WaitForOutput("[" + ports[1] + "] F/W Upgrade: Entered Upgrade Mode\n", std::chrono::seconds(20)))
        << utility->Output();
    // SIGINT is sent only after both units have reached the stages that the expected messages
    // name.
    ASSERT_EQ(kill(utility->Pid(), SIGINT), 0);
    const auto result = utility->Wait(std::chrono::seconds(20));

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 255) << result.output;
    EXPECT_EQ(Count(result.output, "[" + ports[0] +
                                       "] F/W Upgrade: interrupted by SIGINT after Erase OK: the flash "
                                       "is erased and only partly programmed"),
              1u)
        << result.output;
    EXPECT_EQ(Count(result.output, "[" + ports[1] +
                                       "] F/W Upgrade: interrupted by SIGINT after Entered Upgrade "
                                       "Mode: the flash may be partly erased"),
              1u)
        << result.output;
    // The summary table shows INTERRUPTED once per system.
    EXPECT_EQ(Count(result.output, " INTERRUPTED "), 2u) << result.output;
    EXPECT_EQ(Count(result.output, "Press any key"), 0u) << result.output;
    std::vector<std::string> recorded;
    for (const std::string& line : Lines(TextOfFile(bed.HistoryFile())))
        recorded.push_back(json::parse(line)["result"]);
    EXPECT_EQ(recorded, (std::vector<std::string>{"interrupted", "interrupted"}));

    // In JSON, SIGTERM: each system's result, then the summary, last.
    QelTest::LiveOptions options;
    // Standard error goes to a file, so the captured output holds only JSON lines and each one can
    // be parsed.
    options.stderr_file = bed.Path("stderr.txt");
    const auto scripted = bed.Start({"--json", "--all", file}, options);
    scripted->CloseInput();
    // The match depends on the event's key order, with "stage" directly before "port".
    ASSERT_TRUE(scripted->WaitForOutput("\"stage\":\"Erase OK\",\"port\":\"" + ports[0] + "\"",
                                        std::chrono::seconds(20)))
        << scripted->Output();
    ASSERT_TRUE(scripted->WaitForOutput("\"stage\":\"Entered Upgrade Mode\",\"port\":\"" + ports[1] + "\"",
                                        std::chrono::seconds(20)))
        << scripted->Output();
    ASSERT_EQ(kill(scripted->Pid(), SIGTERM), 0);
    const auto ended = scripted->Wait(std::chrono::seconds(20));
    ASSERT_FALSE(ended.timed_out) << ended.output;
    // Signal 0 means the utility handled SIGTERM and exited with 255 itself, rather than being
    // ended by the signal.
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exit_code, 255) << ended.output;
    const std::vector<std::string> lines = Lines(ended.output);
    ASSERT_FALSE(lines.empty());
    std::map<std::string, std::string> results;
    for (const std::string& line : lines) {
        const json object = json::parse(line);
        // The last error code of each result event must be "interrupted".
        if (object["event"] == "result") results[object["port"]] = object["errors"].back();
    }
    EXPECT_EQ(results, (std::map<std::string, std::string>{{ports[0], "interrupted"}, {ports[1], "interrupted"}}));
    // The summary must be the very last line, after every system's result.
    const json summary = json::parse(lines.back());
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["interrupted"], true);
    EXPECT_EQ(summary["ok"], false);
    EXPECT_EQ(summary["exit_status"], 255);
    ASSERT_EQ(summary["systems"].size(), 2u);
    for (const json& row : summary["systems"]) EXPECT_EQ(row["result"], "interrupted") << row;
}

}  // namespace
