// The session stages that follow the command line: scan, list, choice,
// identity and the upgrade or verify run, told to a Reporter. Returns the
// process exit code (0 or -1).
//
// Several chosen systems (-s more than once, --all) run at the same time,
// each on its own connection (a manager of its own: the one that found it
// for the first system of a transport, one more from the connection list
// for each further one) and on a thread of its own, reporting through a
// reporter the session's reporter makes for it; one system's failure ends
// only its own run. The session's reporter then ends with every result, and
// the exit code is 0 only when every system succeeded. A single chosen system
// runs on the session's thread and reporter, exactly as it always has.
//
// Per-run state lives in the session's own objects, none of it global. The
// engine's events reach the reporters from the engines' workers. Runs
// stopped by SIGINT or SIGTERM (through `stop_signals`) are reported, each
// with the stage it was in, recorded in the history, and then the process
// ends at once with status 255: their engines may still be waiting on the
// devices, and unwinding would pull the connections from under them.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/CommandLine.h"
#include "app/Reporter.h"

namespace Qel {
class McsImageData;
}  // namespace Qel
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
