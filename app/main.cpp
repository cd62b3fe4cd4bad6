// qel_fw_upgrade: finds Qel Systems, prints the identity of the chosen one and
// upgrades or verifies its controller firmware from an MCS image.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "app/CommandLine.h"
#include "app/DeviceText.h"
#include "app/JsonReporter.h"
#include "app/LiveTerminalReporter.h"
#include "app/Session.h"
#include "app/Sha256.h"
#include "app/StopRequest.h"
#include "app/StopSignals.h"
#include "app/TextReporter.h"
#include "app/UpgradeHistory.h"
#include "app/UpgradeHistoryReader.h"
#include "upgrade/McsImageFile.h"

namespace {

constexpr const char* kVersion = QEL_VERSION;

std::unique_ptr<Reporter> MakeReporter(bool json, bool list) {
    if (json) return std::make_unique<JsonReporter>(std::cout, std::cerr, kVersion);
    if (list) return std::make_unique<TextReporter>(std::cout, std::cerr, true);
    // Progress is redrawn in place only where someone watches it; a file or
    // a pipe gets the plain lines.
    if (isatty(STDOUT_FILENO) != 0) return std::make_unique<LiveTerminalReporter>(std::cout, std::cout);
    return std::make_unique<TextReporter>(std::cout, std::cout, false);
}

// Ends a session that stopped before the scan, with the codes of the errors
// it reported; a rejected command line had no mode. The last word of the
// text forms may be a key wait, which Ctrl-C ends as it always has.
int End(Reporter& reporter, StopRequest& stop, bool json, SessionMode mode, bool ok,
        std::chrono::steady_clock::time_point started, std::vector<std::string> errors = {}, bool rejected = false) {
    SessionResult result;
    result.mode = mode;
    result.rejected = rejected;
    result.errors = std::move(errors);
    result.interrupted = stop.Requested();
    if (result.interrupted) result.errors.push_back("interrupted");
    ok = ok && !result.interrupted;
    result.ok = ok;
    result.exit_status = ok ? 0 : 255;
    result.duration_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!json) stop.Suspend();
    reporter.Result(result);
    return ok ? 0 : -1;
}

// Fails the session with `error` before the scan.
int EndWith(Reporter& reporter, StopRequest& stop, bool json, SessionMode mode,
            std::chrono::steady_clock::time_point started, const ErrorReport& error) {
    reporter.Error(error);
    return End(reporter, stop, json, mode, false, started, {error.code});
}

// --history: the last `count` records of the user's history.
int ShowHistory(Reporter& reporter, StopRequest& stop, bool json, std::size_t count,
                std::chrono::steady_clock::time_point started) {
    const std::string path = UpgradeHistory::DefaultPath();
    UpgradeHistory::ReadRecords read;
    if (const auto failure = UpgradeHistory::ReadLast(path, count, read)) {
        return EndWith(
            reporter, stop, json, SessionMode::History, started,
            {"history-unreadable", {"", "The upgrade history cannot be read (" + ShownText(*failure) + ")."}});
    }
    if (!read.found) reporter.Warning("No upgrade history yet (" + ShownText(path) + ")");
    if (read.damaged > 0) {
        reporter.Warning(
            "Warning: " + std::to_string(read.damaged) +
            (read.damaged == 1 ? " damaged line of the history was" : " damaged lines of the history were") +
            " skipped");
    }
    reporter.History(read.records);
    return End(reporter, stop, json, SessionMode::History, true, started);
}

}  // namespace

int main(int argc, char* argv[]) {
    // First, before any thread exists, so that every thread inherits the
    // blocked signals and a run can say what Ctrl-C leaves behind. The stop
    // is held from here to the end: a signal at any point ends the session
    // with its result said.
    StopSignals stop_signals;
    StopRequest stop(stop_signals);
    const auto started = std::chrono::steady_clock::now();

    const CommandLine cmd = ParseCommandLine(argc, argv);
    const bool json = cmd.json || AsksForJson(argc, argv);
    // The history, like the list, is what a script reads on standard output.
    const std::unique_ptr<Reporter> reporter = MakeReporter(json, cmd.list || cmd.show_history);
    const SessionMode mode = ModeOf(cmd);
    // A version query is answered with its one line alone.
    if (mode != SessionMode::Version || cmd.Rejected()) reporter->Banner();

    if (cmd.Rejected()) {
        reporter->Error({"command-line", {"error parsing options: " + cmd.error}});
        reporter->Help(cmd.help_text);
        // A rejected command line is a failure to every script that ran it.
        return End(*reporter, stop, json, SessionMode::Help, false, started, {"command-line"}, true);
    }
    if (mode == SessionMode::Help) {
        reporter->Help(cmd.help_text);
        return End(*reporter, stop, json, mode, true, started);
    }
    if (mode == SessionMode::Version) {
        reporter->Version(std::string("qel_fw_upgrade ") + kVersion);
        return End(*reporter, stop, json, mode, true, started);
    }
    if (mode == SessionMode::History) return ShowHistory(*reporter, stop, json, cmd.history_count, started);

    // The image is read once and its decoded data kept: what is sent later is
    // exactly what was checked here, even from a pipe or a file replaced in
    // between. Its digest is taken from the same bytes.
    Qel::McsImageFile image;
    std::optional<ImageFacts> facts;
    if (mode == SessionMode::Upgrade) {
        Sha256 digest;
        std::uint64_t size = 0;
        image = Qel::LoadMcsImage(cmd.image_file, [&](std::string_view bytes) {
            digest.Update(bytes);
            size += bytes.size();
        });
        const std::string shown = ShownText(cmd.image_file);
        if (!image.opened) {
            return EndWith(*reporter, stop, json, mode, started,
                           {"image-unreadable", {"", "Unable to open " + shown + ". Please check and try again."}});
        }
        reporter->ImageOpened(cmd.image_file);
        // A pinned digest names the one file meant: any other, valid or not,
        // is the wrong image.
        const std::string sha256 = digest.HexDigest();
        if (!cmd.expect_sha256.empty() && sha256 != cmd.expect_sha256) {
            return EndWith(*reporter, stop, json, mode, started,
                           {"image-sha256-mismatch",
                            {"", "The SHA-256 of " + shown + " is " + sha256 + ", not the expected " +
                                     cmd.expect_sha256 + ". Please check and try again."}});
        }

        // The whole image is checked before any device is touched: streaming a
        // damaged file would leave the controller with a corrupt flash.
        const Qel::McsImageCheckResult& check = image.check;
        if (!check) {
            std::string line = "Invalid MCS file " + shown;
            if (check.line != 0) line += " at line " + std::to_string(check.line);
            line += ": " + check.message + ". Please check and try again.";
            return EndWith(*reporter, stop, json, mode, started, {"image-invalid", {"", line}});
        }
        facts = ImageFacts{cmd.image_file, size, sha256};
        // A layout no PROM tool writes is still sent as it stands (file
        // order, addresses unused); the operator hears what that means.
        if (!check.irregularity.empty()) {
            reporter->Warning("Warning: MCS file " + shown + ": " + check.irregularity +
                              "; the data is sent in file order, as written, not by address");
        }
        // Reading a large image takes a while: a stop meanwhile ends here.
        if (stop.Requested()) {
            reporter->Error({"interrupted",
                             {"", std::string("Interrupted by ") + StopSignals::Name(stop.Signal()) +
                                      ": nothing was scanned or sent to any system."}});
            return End(*reporter, stop, json, mode, false, started);
        }
    }

    const SessionSetup setup{cmd, *reporter, image.data, facts, stop, UpgradeHistory::DefaultPath(), kVersion, started};
    return RunSession(setup);
}
