// The supervisor hands each engine event to the reporter; the plain text
// form prints the stage lines the operator knows, and the stages reached are
// pushed to the run's list for the result and the history. Progress samples
// reach the reporter with the time left.
#include "app/FirmwareUpgradeSupervisor.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/LiveTerminalReporter.h"
#include "app/TextReporter.h"

namespace {

struct SupervisorCase {
    int event;
    const char* text;
    const char* stage;  // kept as a stage reached; "" for none
};

// Every event id and the exact text it prints. Done prints nothing by itself:
// a controller also reports done after an error, so "DONE!" is the session's
// word once it has judged the run; the power-cycle advice follows it there.
// Ids outside 0..9 print nothing.
const SupervisorCase kCases[] = {
    {0, "", ""},
    {1, "F/W Upgrade: >> ERROR <<\n", ""},
    {2, "F/W Upgrade: Started\n", "Started"},
    {3, "F/W Upgrade: Initialize OK\n", "Initialize OK"},
    {4, "F/W Upgrade: Check ID OK\n", "Check ID OK"},
    {5, "F/W Upgrade: Entered Upgrade Mode\n", "Entered Upgrade Mode"},
    {6, "F/W Upgrade: Erase OK\n", "Erase OK"},
    {7, "F/W Upgrade: Program OK\n", "Program OK"},
    {8, "F/W Upgrade: Verify OK\n", "Verify OK"},
    {9, "F/W Upgrade: Leaving Upgrade Mode\n", "Leaving Upgrade Mode"},
    {-1, "", ""},
    {10, "", ""},
};

TEST(FirmwareUpgradeSupervisor, PrintsTheLinesOfEachEventAndKeepsTheStages) {
    for (const auto& c : kCases) {
        std::ostringstream out;
        TextReporter reporter(out, out, false);
        std::vector<std::string> stages{"Started"};
        FirmwareUpgradeSupervisor supervisor(reporter, stages);
        // Sender and parameter are ignored.
        supervisor.OnEvent(&out, c.event, 42);
        EXPECT_EQ(out.str(), c.text) << "event " << c.event;
        std::vector<std::string> expected{"Started"};
        if (!std::string(c.stage).empty()) expected.push_back(c.stage);
        EXPECT_EQ(stages, expected) << "event " << c.event;
    }
}

// What the engine pushes becomes what the reporters show: the count never
// passes the total (zero blocks follow the image), and the time left follows
// the rate once there is one.
TEST(FirmwareUpgradeSupervisor, ProgressReportsNeverPassTheTotalAndSayTheTimeLeft) {
    struct Case {
        Qel::FirmwareUpgradeProgress progress;
        std::uint32_t bytes;
        std::optional<double> seconds_left;
    } cases[] = {
        {{1000, 101000, 0.0}, 1000, std::nullopt},
        {{51000, 101000, 25000.0}, 51000, 2.0},
        {{110000, 101000, 25000.0}, 101000, 0.0},
    };
    for (const Case& c : cases) {
        const ProgressReport report = FirmwareUpgradeSupervisor::ReportOf(c.progress);
        EXPECT_EQ(report.bytes, c.bytes);
        EXPECT_EQ(report.total, c.progress.total);
        EXPECT_EQ(report.rate, c.progress.rate);
        EXPECT_EQ(report.seconds_left, c.seconds_left) << c.progress.bytes;
    }
    std::ostringstream out;
    LiveTerminalReporter reporter(out, out);
    std::vector<std::string> stages;
    FirmwareUpgradeSupervisor supervisor(reporter, stages);
    supervisor.OnProgress({131072, 262144, 65536.0});
    EXPECT_EQ(out.str(), "\rTransferred 131072/262144 bytes (50%)  64.0 KiB/s, 2 s left\x1b[K");
}

// The plain text form's closing lines: DONE! only for a run that succeeded,
// the power-cycle advice only after an upgrade's DONE!, and the version read
// back from the controller.
TEST(TextReporter, ClosesASuccessfulUpgradeWithDoneAdviceAndTheNewVersion) {
    struct Case {
        SessionMode mode;
        bool ok;
        bool engine_error;
        std::string after;
        std::string text;
        std::uint64_t answers_lost = 0;
    } cases[] = {
        {SessionMode::Upgrade, true, false, "2.8.0  Mon Jan 01 2024 10:00 UTC",
         "F/W Upgrade: DONE!\nPlease cycle power to enable upgrade\n"
         "Controller FW Version after upgrade: 2.8.0  Mon Jan 01 2024 10:00 UTC\n\nPress any key to exit ... "},
        {SessionMode::Upgrade, true, false, "",
         "F/W Upgrade: DONE!\nPlease cycle power to enable upgrade\n"
         "Controller FW Version after upgrade: unknown (the identity could not be read again)\n\n"
         "Press any key to exit ... "},
        {SessionMode::Verify, true, false, "", "F/W Upgrade: DONE!\n\nPress any key to exit ... "},
        {SessionMode::Verify, true, false, "",
         "F/W Upgrade: 1 answer from the controller was lost during the run\nF/W Upgrade: DONE!\n\n"
         "Press any key to exit ... ",
         1},
        {SessionMode::Upgrade, false, true, "", "F/W Upgrade: 7 answers from the controller were lost during the run\n",
         7},
        {SessionMode::Upgrade, false, true, "", ""},
        {SessionMode::Upgrade, false, false, "", "\nPress any key to exit ... "},
        {SessionMode::Query, true, false, "", "\nPress any key to exit ... "},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        TextReporter reporter(out, out, false);
        reporter.Scanning();
        out.str("");
        SessionResult result;
        result.mode = c.mode;
        result.ok = c.ok;
        result.engine_error = c.engine_error;
        result.controller_after_text = c.after;
        result.answers_lost = c.answers_lost;
        reporter.Result(result);
        EXPECT_EQ(out.str(), c.text) << ModeName(c.mode) << (c.ok ? " ok" : " failed");
    }
}

}  // namespace
