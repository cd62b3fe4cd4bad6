// The output forms side by side, in process: the live terminal's redrawn
// progress line, JSON Lines that always parse, and device text that cannot
// reach a terminal raw.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/DeviceText.h"
#include "app/JsonReporter.h"
#include "app/LiveTerminalReporter.h"
#include "app/TextReporter.h"
#include "messaging/IConnectionManager.h"
#include "records/QELSystem.h"

namespace {

std::vector<nlohmann::json> ParseLines(const std::string& output) {
    std::vector<nlohmann::json> objects;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        objects.push_back(nlohmann::json::parse(line));  // throws on anything but one JSON value
    }
    return objects;
}

TEST(DeviceText, ControlsAndBrokenUtf8AreReplacedPrintableTextIsKept) {
    struct Case {
        std::string raw;
        std::string shown;
    } cases[] = {
        {"QEL1234:192.0.2.2", "QEL1234:192.0.2.2"},
        {"Qel\x1b[2J\x1b[31mRED", "Qel?[2J?[31mRED"},
        {std::string("A\0B\tC\nD\rE\x7f", 10), "A?B?C?D?E?"},
        {"Synth\xc3\xa9se \xe2\x82\xac", "Synth\xc3\xa9se \xe2\x82\xac"},  // é and € pass
        {"\xc2\x9b"
         "31m",
         "?31m"},  // C1 CSI, encoded
        {"\xe2\x80\xae"
         "evil",
         "?evil"},                 // right-to-left override
        {"\xff\xfe", "??"},        // not UTF-8
        {"\xc0\xaf", "??"},        // overlong '/'
        {"\xed\xa0\x80", "???"},   // a surrogate
        {"cut\xe2\x82", "cut??"},  // a sequence cut short
    };
    for (const auto& c : cases) EXPECT_EQ(ShownText(c.raw), c.shown);
}

TEST(LiveTerminalReporter, RedrawsOneLineInPlaceAndEndsItBeforeOtherLines) {
    std::ostringstream out;
    LiveTerminalReporter reporter(out, out);
    reporter.RunStarting(SessionMode::Upgrade);
    reporter.Stage(6);
    reporter.Progress({65536, 262144, 0, std::nullopt});
    reporter.Progress({131072, 262144, 65536.0, 2.0});
    reporter.Stage(7);
    EXPECT_EQ(out.str(),
              "F/W Upgrade: Erase OK\n"
              "\rTransferred 65536/262144 bytes (25%)  -- KiB/s\x1b[K"
              "\rTransferred 131072/262144 bytes (50%)  64.0 KiB/s, 2 s left\x1b[K"
              "\nF/W Upgrade: Program OK\n");
}

TEST(LiveTerminalReporter, RateText) {
    EXPECT_EQ(LiveTerminalReporter::RateText({0, 1, 0, std::nullopt}), "  -- KiB/s");
    EXPECT_EQ(LiveTerminalReporter::RateText({0, 1, 1536.0, 0.2}), "  1.5 KiB/s, 1 s left");
    EXPECT_EQ(LiveTerminalReporter::RateText({0, 1, 3.0 * 1024 * 1024, 125.0}), "  3.0 MiB/s, 2:05 left");
}

// The plain form prints every 20th progress sample only (about every 2 s),
// exactly as it always has.
TEST(TextReporter, PrintsEveryTwentiethProgressSample) {
    std::ostringstream out;
    TextReporter reporter(out, out, false);
    reporter.RunStarting(SessionMode::Upgrade);
    for (std::uint32_t poll = 1; poll <= 45; ++poll) reporter.Progress({poll * 100, 4000, 1000.0, 1.0});
    EXPECT_EQ(out.str(), "Transferred 2000/4000 bytes (50%)\nTransferred 4000/4000 bytes (100%)\n");
}

// A hostile unit's serial number, model and description reach neither the
// list, the connecting line nor the identity raw; in JSON they are the
// device's text, escaped, and every line is valid JSON in valid UTF-8.
TEST(Reporters, DeviceTextIsShownSafelyInTextAndKeptExactInJson) {
    const std::string port = "QEL\x1b[2J\xff:198.51.100.2";
    Qel::QELSystem system(nullptr, port);
    Qel::FirmwareVersion version;
    version.Major = 2;
    version.Minor = 7;
    version.Revision = 513;
    system.Controller() = Qel::QELController("Ulix\x07", "Con\x1b]0;title\x07troller", {}, version, {});
    ASSERT_TRUE(system.Controller().IsValid());
    const std::vector<Qel::QELSystem> systems{system};

    std::ostringstream text;
    TextReporter reporter(text, text, false);
    reporter.SystemsFound(systems);
    reporter.Connecting(system);
    EXPECT_EQ(text.str().find('\x1b'), std::string::npos) << text.str();
    EXPECT_EQ(text.str().find('\x07'), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("  1) QEL?[2J?:198.51.100.2\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Connecting to QEL System on port: QEL?[2J?:198.51.100.2\n"), std::string::npos);
    EXPECT_NE(text.str().find("Found Controller: Ulix? : Con?]0;title?troller\n"), std::string::npos);

    std::ostringstream list;
    std::ostringstream chatter;
    TextReporter lister(list, chatter, true);
    lister.SystemsFound(systems);
    EXPECT_EQ(list.str(), "QEL?[2J?:198.51.100.2\t-\tQEL?[2J?\tUlix?\t2.7.513\t-\n");

    std::ostringstream json;
    std::ostringstream stderr_text;
    JsonReporter machine(json, stderr_text, "9.9.9");
    machine.Banner();
    machine.SystemsFound(systems);
    machine.Connecting(system);
    const auto objects = ParseLines(json.str());
    ASSERT_EQ(objects.size(), 3u) << json.str();
    EXPECT_EQ(objects[0]["event"], "start");
    EXPECT_EQ(objects[0]["schema"], 1);
    EXPECT_EQ(objects[0]["version"], "9.9.9");
    EXPECT_EQ(objects[1]["event"], "system");
    // The byte that is not UTF-8 becomes U+FFFD; the escape sequence stays
    // the device's text, escaped by the JSON writer.
    EXPECT_EQ(objects[1]["port"], "QEL\x1b[2J\xef\xbf\xbd:198.51.100.2");
    EXPECT_EQ(objects[1]["controller"]["model"], "Ulix\x07");
    EXPECT_EQ(objects[1]["controller"]["version"], "2.7.513");
    EXPECT_EQ(objects[1]["controller"]["valid"], true);
    EXPECT_EQ(objects[1]["synthesiser"]["valid"], false);
    EXPECT_EQ(objects[2]["event"], "selected");
    EXPECT_EQ(json.str().find('\x1b'), std::string::npos) << "a raw escape in the JSON text";
}

// Every event a run can raise, in JSON: one parseable object per line, the
// start first and the result last, human text only on the other stream.
TEST(JsonReporter, EveryEventIsOneObjectAndTheResultComesLast) {
    std::ostringstream out;
    std::ostringstream chatter;
    JsonReporter reporter(out, chatter, "0.1.0");
    reporter.Banner();
    reporter.Help("help text");
    reporter.ImageOpened("fw.mcs");
    reporter.Scanning();
    reporter.RunStarting(SessionMode::Upgrade);
    for (int event = 0; event < 10; ++event) reporter.Stage(event);
    for (int poll = 0; poll < 20; ++poll) reporter.Progress({1000, 4000, 500.0, 6.0});
    reporter.Error(
        {"crc-error", {"", "F/W Upgrade: CRC Error", "   - Please check file contents are valid MCS format"}});
    reporter.Warning("Warning: the upgrade history was not written (x)");
    SessionResult result;
    result.port = "QEL1:198.51.100.2";
    result.serial = "QEL1";
    result.image = ImageFacts{"fw.mcs", 1234, "ab"};
    result.controller_before = "2.7.513";
    result.stages = {"Started", "Erase OK"};
    result.answers_lost = 3;
    reporter.Result(result);

    const auto objects = ParseLines(out.str());
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.front()["event"], "start");
    std::vector<std::string> stages;
    for (const auto& object : objects) {
        ASSERT_TRUE(object["event"].is_string()) << object;
        if (object["event"] == "stage") stages.push_back(object["stage"]);
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"Started", "Initialize OK", "Check ID OK", "Entered Upgrade Mode",
                                                "Erase OK", "Program OK", "Verify OK", "Leaving Upgrade Mode"}));
    ASSERT_GE(objects.size(), 5u);
    const auto& progress = objects[objects.size() - 4];
    EXPECT_EQ(progress["event"], "progress");
    EXPECT_EQ(progress["bytes"], 1000);
    EXPECT_EQ(progress["total"], 4000);
    EXPECT_EQ(progress["seconds_left"], 6.0);
    const auto& error = objects[objects.size() - 3];
    EXPECT_EQ(error["code"], "crc-error");
    EXPECT_EQ(error["lines"].size(), 2u);
    // A warning reaches a script on standard output too, not only a person.
    const auto& warning = objects[objects.size() - 2];
    EXPECT_EQ(warning["event"], "warning");
    EXPECT_EQ(warning["lines"], nlohmann::json::array({"Warning: the upgrade history was not written (x)"}));
    const auto& last = objects.back();
    EXPECT_EQ(last["event"], "result");
    EXPECT_EQ(last["ok"], false);
    EXPECT_EQ(last["exit_status"], 255);
    EXPECT_EQ(last["image"]["sha256"], "ab");
    EXPECT_EQ(last["controller_version_before"], "2.7.513");
    EXPECT_TRUE(last["controller_version_after"].is_null());
    EXPECT_EQ(last["answers_lost"], 3);
    EXPECT_EQ(chatter.str(), "help text\nWarning: the upgrade history was not written (x)\n");
}

// What one system's run says, start to verdict, as several systems' runs
// do side by side.
void TellRun(Reporter& reporter, const Qel::QELSystem& system, bool ok) {
    reporter.Connecting(system);
    reporter.RunStarting(SessionMode::Upgrade);
    for (int event = 2; event <= 6; ++event) reporter.Stage(event);
    for (std::uint32_t poll = 1; poll <= 40; ++poll) reporter.Progress({poll * 100, 4000, 1000.0, 1.0});
    reporter.Stage(7);
    if (!ok)
        reporter.Error(
            {"crc-error", {"F/W Upgrade: CRC Error", "   - Please check file contents are valid MCS format"}});
}

std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Two systems' runs told at the same time: every line reaches the session's
// stream whole and marked with its own system's port name (shown safely),
// each run's lines read as a single run's would (blank lines apart), with
// its progress every 20th poll of its own, and no prompt comes from either.
TEST(TextReporter, SystemsRunningTogetherMarkEveryLineWithTheirPort) {
    const std::vector<std::string> ports{"QEL-A:198.51.100.2", "QEL\x1b[2J-B:198.51.100.3"};
    const std::vector<std::string> prefixes{"[QEL-A:198.51.100.2] ", "[QEL?[2J-B:198.51.100.3] "};
    std::ostringstream out;
    TextReporter session(out, out, false);
    std::vector<std::unique_ptr<Reporter>> reporters;
    for (const std::string& port : ports) reporters.push_back(session.ForSystem(port));
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < ports.size(); ++k) {
        threads.emplace_back([&, k] {
            Reporter& reporter = *reporters[k];
            const Qel::QELSystem system(nullptr, ports[k]);
            for (int round = 0; round < 20; ++round) TellRun(reporter, system, k == 0);
            SessionResult result;
            result.ok = k == 0;
            result.port = ports[k];
            result.controller_after_text = "2.4.0";
            reporter.Result(result);
        });
    }
    for (std::thread& thread : threads) thread.join();
    reporters.clear();

    // What one run says in the plain form, without its blank lines.
    std::ostringstream single;
    TextReporter alone(single, single, false);
    TellRun(alone, Qel::QELSystem(nullptr, ports[0]), true);
    std::vector<std::string> one_run;
    for (const std::string& line : SplitLines(single.str())) {
        if (!line.empty()) one_run.push_back(line);
    }
    ASSERT_EQ(std::count(one_run.begin(), one_run.end(), "Transferred 2000/4000 bytes (50%)"), 1);

    std::vector<std::vector<std::string>> seen(ports.size());
    for (const std::string& line : SplitLines(out.str())) {
        bool marked = false;
        for (std::size_t k = 0; k < ports.size(); ++k) {
            if (line.rfind(prefixes[k], 0) != 0) continue;
            seen[k].push_back(line.substr(prefixes[k].size()));
            marked = true;
        }
        EXPECT_TRUE(marked) << "'" << line << "'";
    }
    for (std::size_t k = 0; k < ports.size(); ++k) {
        std::vector<std::string> expected;
        for (int round = 0; round < 20; ++round) {
            for (const std::string& line : one_run) {
                expected.push_back(line == "Connecting to QEL System on port: QEL-A:198.51.100.2"
                                       ? "Connecting to QEL System on port: " +
                                             prefixes[k].substr(1, prefixes[k].size() - 3)
                                       : line);
            }
            if (k == 1) {
                expected.push_back("F/W Upgrade: CRC Error");
                expected.push_back("   - Please check file contents are valid MCS format");
            }
        }
        if (k == 0) {
            expected.push_back("F/W Upgrade: DONE!");
            expected.push_back("Please cycle power to enable upgrade");
            expected.push_back("Controller FW Version after upgrade: 2.4.0");
        }
        EXPECT_EQ(seen[k], expected) << "system " << k;
    }
    EXPECT_EQ(out.str().find("Press any key"), std::string::npos);
}

// The closing table of several systems: one row each in the order chosen,
// columns aligned, the first error code of a failure, a rate only for an
// upgrade that succeeded, and the count of systems that did.
TEST(TextReporter, SummaryTableOfSeveralSystems) {
    SessionResult overall;
    overall.mode = SessionMode::Upgrade;
    SessionResult a;
    a.mode = SessionMode::Upgrade;
    a.ok = true;
    a.port = "QEL-A:198.51.100.2";
    a.serial = "QEL-A";
    a.controller_before = "2.3.47";
    a.controller_after = "2.4.0";
    a.run_seconds = 12.04;
    a.bytes_sent = 2u << 20;
    SessionResult b = a;
    b.ok = false;
    b.port = "QEL-B\x07:198.51.100.66";
    b.serial = "QEL-B\x07";
    b.controller_after.clear();
    b.errors = {"crc-error", "run-fault"};
    b.run_seconds = 5;
    SessionResult c = b;
    c.port = "QelF0001";
    c.serial = "QelF0001";
    c.controller_before.clear();
    c.interrupted = true;
    c.errors = {"interrupted"};
    c.run_seconds = 0.25;
    overall.runs = {a, b, c};
    EXPECT_EQ(TextReporter::SummaryText(overall),
              "\nSummary:\n"
              "  Port                  Serial    Result              Before  After  Seconds  Rate\n"
              "  QEL-A:198.51.100.2    QEL-A     OK                  2.3.47  2.4.0  12.0     170.1 KiB/s\n"
              "  QEL-B?:198.51.100.66  QEL-B?    FAILED (crc-error)  2.3.47  -      5.0      -\n"
              "  QelF0001              QelF0001  INTERRUPTED         -       -      0.2      -\n"
              "Upgraded 1 of 3 Qel Systems.\n");
    overall.mode = SessionMode::Verify;
    EXPECT_NE(TextReporter::SummaryText(overall).find("\nVerified 1 of 3 Qel Systems.\n"), std::string::npos);
}

// Two systems' runs in JSON at the same time: every line one object, the
// start once and first, every event of a run carrying its port, a result
// per system, and the session's summary last with every system's row.
TEST(JsonReporter, SystemsRunningTogetherEachCarryTheirPortThenOneSummary) {
    const std::vector<std::string> ports{"QEL-A:198.51.100.2", "QEL-B:198.51.100.3"};
    std::ostringstream out;
    std::ostringstream chatter;
    JsonReporter session(out, chatter, "0.1.0");
    session.Banner();
    std::vector<Qel::QELSystem> found;
    for (const std::string& port : ports) found.emplace_back(nullptr, port);
    session.SystemsFound(found);
    std::vector<std::unique_ptr<Reporter>> reporters;
    for (const std::string& port : ports) reporters.push_back(session.ForSystem(port));
    SessionResult overall;
    overall.mode = SessionMode::Upgrade;
    overall.exit_status = 255;
    overall.runs.resize(ports.size());
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < ports.size(); ++k) {
        threads.emplace_back([&, k] {
            TellRun(*reporters[k], found[k], k == 0);
            reporters[k]->Warning("Warning: the upgrade history was not written (x)");
            SessionResult& result = overall.runs[k];
            result.ok = k == 0;
            result.port = ports[k];
            result.serial = ports[k].substr(0, 5);
            result.run_seconds = 2;
            result.bytes_sent = 4000;
            result.answers_lost = k;
            reporters[k]->Result(result);
        });
    }
    for (std::thread& thread : threads) thread.join();
    session.Result(overall);

    const auto objects = ParseLines(out.str());
    ASSERT_GT(objects.size(), 4u);
    EXPECT_EQ(objects.front()["event"], "start");
    std::map<std::string, int> results;
    std::map<std::string, int> errors;
    std::map<std::string, int> warnings;
    for (std::size_t i = 1; i + 1 < objects.size(); ++i) {
        const auto& object = objects[i];
        EXPECT_NE(object["event"], "start");
        ASSERT_TRUE(object.contains("port") && object["port"].is_string()) << object;
        if (object["event"] == "result") ++results[object["port"]];
        if (object["event"] == "error") ++errors[object["port"]];
        if (object["event"] == "warning") ++warnings[object["port"]];
    }
    EXPECT_EQ(results, (std::map<std::string, int>{{ports[0], 1}, {ports[1], 1}}));
    EXPECT_EQ(warnings, results);
    EXPECT_EQ(errors, (std::map<std::string, int>{{ports[1], 1}}));
    const auto& summary = objects.back();
    EXPECT_EQ(summary["event"], "summary");
    EXPECT_EQ(summary["ok"], false);
    EXPECT_EQ(summary["exit_status"], 255);
    ASSERT_EQ(summary["systems"].size(), 2u);
    EXPECT_EQ(summary["systems"][0]["port"], ports[0]);
    EXPECT_EQ(summary["systems"][0]["result"], "ok");
    EXPECT_EQ(summary["systems"][0]["rate"], 2000.0);
    EXPECT_EQ(summary["systems"][1]["result"], "failed");
    EXPECT_EQ(summary["systems"][0]["answers_lost"], 0);
    EXPECT_EQ(summary["systems"][1]["answers_lost"], 1);
    // Warnings go to the other stream, marked with their system.
    for (const std::string& port : ports) {
        EXPECT_NE(chatter.str().find("[" + port + "] Warning: the upgrade history was not written (x)\n"),
                  std::string::npos)
            << chatter.str();
    }
}

}  // namespace
