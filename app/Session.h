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
// engines push their stages and progress to the reporters from their
// workers; the session waits for each run's end and polls nothing. SIGINT
// or SIGTERM (through `stop`) cancels every run in progress, or the scan:
// each run ends at once with its closing command and says the stage it was
// in, the history records it, the session ends with its results (and
// summary) as any session does, and the exit code is -1. Only while the
// operator is asked at the console do the signals end the process as before.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/CommandLine.h"
#include "app/Reporter.h"

namespace Qel {
class McsImageData;
}  // namespace Qel
class StopRequest;

struct SessionSetup {
    const CommandLine& cmd;
    Reporter& reporter;
    // The checked image's data an upgrade run sends (unused otherwise), and
    // what the result and the history say about its file.
    const Qel::McsImageData& image;
    std::optional<ImageFacts> image_facts;
    StopRequest& stop;                    // SIGINT and SIGTERM, held for the whole session
    std::string history_path;             // empty: no history is kept
    std::string tool_version;
    std::chrono::steady_clock::time_point started;
};

// What the command line asks for, the most specific mode first.
SessionMode ModeOf(const CommandLine& cmd);

int RunSession(const SessionSetup& setup);
