// The session stages that follow the command line: scan, list, choice,
// identity and the upgrade or verify run, told to a Reporter. Returns the
// process exit code (0 or -1).
//
// Per-run state lives in the session's own objects, none of it global, so
// that the run of one system (RunSystem in Session.cpp) can serve several
// systems side by side. Runs on the main thread; the engine's events reach
// the reporter from the engine's worker. A run stopped by SIGINT or SIGTERM
// (through `stop_signals`) is reported, recorded in the history, and then
// ends the process at once with status 255: its engine may still be waiting
// on the device, and unwinding would pull the connection from under it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "CommandLine.h"
#include "Reporter.h"

namespace Qel {
class McsImageData;
}
class StopSignals;

struct SessionSetup {
    const CommandLine& cmd;
    Reporter& reporter;
    // The checked image's data an upgrade run sends (unused otherwise), and
    // what the result and the history say about its file.
    const Qel::McsImageData& image;
    std::optional<ImageFacts> image_facts;
    StopSignals* stop_signals = nullptr;  // none: the signals keep their default
    std::string history_path;             // empty: no history is kept
    std::string tool_version;
    std::chrono::steady_clock::time_point started;
};

// What the command line asks for, the most specific mode first.
SessionMode ModeOf(const CommandLine& cmd);

int RunSession(const SessionSetup& setup);
