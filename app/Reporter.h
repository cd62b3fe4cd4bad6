// Reporter: what a session tells the operator or the script that runs it.
// The session says what happened (the image was checked, systems were found,
// a stage was reached, progress, an error, the result); each output form is
// one implementation: the plain text of a console (TextReporter), the same
// with progress redrawn in place on a terminal (LiveTerminalReporter), and
// JSON Lines for scripts (JsonReporter). Several systems run at once each
// report to a reporter of their own that the session's reporter makes
// (ForSystem), which marks everything it says with the system's port name;
// the session's reporter then ends with all their results. A session never
// knows which form it has.
//
// Threads: Stage and Progress are called on the upgrade engine's worker
// thread, everything else on the session's thread, or for a system's own reporter on the thread
// that runs that system; an implementation serialises its own output (each
// guards its stream with a mutex of its own, which a system's reporter shares
// with the reporter that made it). Reporters never fail: an output that cannot
// be written is lost, as a closed terminal's would be.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Qel {
class QELSystem;
}

// What a session was asked to do.
enum class SessionMode { Help, Version, History, List, Query, Verify, Upgrade };

const char* ModeName(SessionMode mode);

// The checked image an upgrade sends.
struct ImageFacts {
    std::string path;
    std::uint64_t size = 0;  // bytes of the file
    std::string sha256;      // of the file's bytes, lower-case hex
};

// One progress sample of the programming phase, as the engine pushed it.
struct ProgressReport {
    std::uint32_t bytes = 0;
    std::uint32_t total = 0;
    double rate = 0;                     // bytes per second so far; 0 until known
    std::optional<double> seconds_left;  // unset until a rate is known
};

// A failure, under a stable code name (the man page lists them), with the
// text the console shows for it. An empty line in `lines` is the blank line
// the console writes there; machine forms drop it.
struct ErrorReport {
    std::string code;
    std::vector<std::string> lines;
};

// How the session ended.
struct SessionResult {
    SessionMode mode = SessionMode::Upgrade;
    bool ok = false;
    int exit_status = 255;  // as the process exits with it
    double duration_seconds = 0;
    std::string port;    // of the chosen system; empty when none was chosen
    std::string serial;  // the serial number its port name starts with
    std::optional<ImageFacts> image;
    // The controller's firmware version (PrintVersion's numbers, "2.7.513")
    // as the scan found it and as read again after a successful upgrade;
    // empty when unknown.
    std::string controller_before;
    std::string controller_after;
    std::string controller_after_text;  // the whole version line text, build time included
    // The run's device-reported stages, in the order reached.
    std::vector<std::string> stages;
    // The codes of the errors reported, in order.
    std::vector<std::string> errors;
    // The system's own run, from its connection to its end (0 when no system
    // was chosen), and the image bytes it sent.
    double run_seconds = 0;
    std::uint64_t bytes_sent = 0;
    // Answers the connection lost during the system's run.
    std::uint64_t answers_lost = 0;
    // With several systems, the session's result holds each system's, in the
    // order they were chosen; empty for a single system.
    std::vector<SessionResult> runs;
    // The run ended on an error the engine reported: the console's last act
    // is then a key wait without its prompt.
    bool engine_error = false;
    bool interrupted = false;
    // The command line was rejected: the session had no mode.
    bool rejected = false;
};

class Reporter {
public:
    virtual ~Reporter() = default;

    // Before anything else the utility says.
    virtual void Banner() = 0;
    virtual void Help(const std::string& help_text) = 0;
    virtual void Version(const std::string& line) = 0;
    // Records of the upgrade history, oldest first (--history).
    virtual void History(const std::vector<nlohmann::ordered_json>& records) = 0;
    // The image was opened and is being checked.
    virtual void ImageOpened(const std::string& path) = 0;
    virtual void Scanning() = 0;
    // A host named with --address did not answer the discovery question.
    virtual void NoAnswer(const std::string& address) = 0;
    // Every system the scan found, in scan order (none when the list is empty).
    virtual void SystemsFound(const std::vector<Qel::QELSystem>& systems) = 0;
    // Writes the choice prompt (the console's only question).
    virtual void ChoicePrompt() = 0;
    // The chosen system is being connected; its identity as the scan found it.
    virtual void Connecting(const Qel::QELSystem& system) = 0;
    // A run of the engine begins.
    virtual void RunStarting(SessionMode mode) = 0;
    // The engine raised event `event` (FirmwareUpgradeEvent); worker thread.
    virtual void Stage(int event) = 0;
    // The engine's progress sample of the programming phase (about every
    // 100 ms); worker thread.
    virtual void Progress(const ProgressReport& progress) = 0;
    virtual void Error(const ErrorReport& error) = 0;
    // Something that does not change the outcome (the history could not be
    // written).
    virtual void Warning(const std::string& line) = 0;
    // Last: how the session ended. The console's closing prompt and key wait
    // belong here. A system's own reporter ends with its run's result; the
    // session's reporter ends with the session's, which holds every run's.
    virtual void Result(const SessionResult& result) = 0;

    // A reporter for one of several systems that run at once, whose output
    // it marks with `port` and which never asks or waits for a key. It must
    // not outlive this reporter, and this one says nothing while it runs
    // apart from what its system's reporters say.
    virtual std::unique_ptr<Reporter> ForSystem(const std::string& port) = 0;
};
