// Reporter: what a session tells the operator or the script that runs it.
// The session says what happened (the image was checked, systems were found,
// a stage was reached, progress, an error, the result); each output form is
// one implementation: the plain text of a console (TextReporter), the same
// with progress redrawn in place on a terminal (LiveTerminalReporter), and
// JSON Lines for scripts (JsonReporter). A form that serves several runs at
// once wraps one of these per run; a session never knows which form it has.
//
// Threads: Stage is called on the upgrade engine's worker thread, everything
// else on the session's thread; an implementation serialises its own output
// (each guards its stream with a mutex of its own). Reporters never fail: an
// output that cannot be written is lost, as a closed terminal's would be.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Qel {
class QELSystem;
}

// What a session was asked to do.
enum class SessionMode { Help, Version, List, Query, Verify, Upgrade };

const char* ModeName(SessionMode mode);

// The checked image an upgrade sends.
struct ImageFacts {
    std::string path;
    std::uint64_t size = 0;  // bytes of the file
    std::string sha256;      // of the file's bytes, lower-case hex
};

// One progress sample of the programming phase.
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
    // The run ended on an error the engine reported: the console's last act
    // is then a key wait without its prompt.
    bool engine_error = false;
    bool interrupted = false;
};

class Reporter {
public:
    virtual ~Reporter() = default;

    // Before anything else the utility says.
    virtual void Banner() = 0;
    virtual void Help(const std::string& help_text) = 0;
    virtual void Version(const std::string& line) = 0;
    // The image was opened and is being checked.
    virtual void ImageOpened(const std::string& path) = 0;
    virtual void Scanning() = 0;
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
    // One poll of the programming phase (about every 100 ms).
    virtual void Progress(const ProgressReport& progress) = 0;
    virtual void Error(const ErrorReport& error) = 0;
    // Something that does not change the outcome (the history could not be
    // written).
    virtual void Warning(const std::string& line) = 0;
    // Last: how the session ended. The console's closing prompt and key wait
    // belong here.
    virtual void Result(const SessionResult& result) = 0;
};
