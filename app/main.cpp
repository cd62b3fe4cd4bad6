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

// Ends a session that stopped before the scan. The last word of the text
// forms may be a key wait, which Ctrl-C ends as it always has.
int End(Reporter& reporter, StopRequest& stop, bool json, SessionMode mode, bool ok,
        std::chrono::steady_clock::time_point started) {
    SessionResult result;
    result.mode = mode;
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
    const std::unique_ptr<Reporter> reporter = MakeReporter(json, cmd.list);
    const SessionMode mode = ModeOf(cmd);
    // A version query is answered with its one line alone.
    if (mode != SessionMode::Version || cmd.Rejected()) reporter->Banner();

    if (cmd.Rejected()) {
        reporter->Error({"command-line", {"error parsing options: " + cmd.error}});
        reporter->Help(cmd.help_text);
        // A rejected command line is a failure to every script that ran it.
        return End(*reporter, stop, json, SessionMode::Help, false, started);
    }
    if (mode == SessionMode::Help) {
        reporter->Help(cmd.help_text);
        return End(*reporter, stop, json, mode, true, started);
    }
    if (mode == SessionMode::Version) {
        reporter->Version(std::string("qel_fw_upgrade ") + kVersion);
        return End(*reporter, stop, json, mode, true, started);
    }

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
            reporter->Error({"image-unreadable", {"", "Unable to open " + shown + ". Please check and try again."}});
            return End(*reporter, stop, json, mode, false, started);
        }
        reporter->ImageOpened(cmd.image_file);

        // The whole image is checked before any device is touched: streaming a
        // damaged file would leave the controller with a corrupt flash.
        const Qel::McsImageCheckResult& check = image.check;
        if (!check) {
            std::string line = "Invalid MCS file " + shown;
            if (check.line != 0) line += " at line " + std::to_string(check.line);
            line += ": " + check.message + ". Please check and try again.";
            reporter->Error({"image-invalid", {"", line}});
            return End(*reporter, stop, json, mode, false, started);
        }
        facts = ImageFacts{cmd.image_file, size, digest.HexDigest()};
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
