// SystemTextReporter: the console's text for one of several systems that run
// at the same time. Every line its run says (connecting, identity, stages,
// progress every 20th poll, errors, the verdict) reaches the session's
// output with the system's port name in front ("[QEL1234:192.0.2.2] F/W
// Upgrade: Erase OK"), and its warnings the session's warning stream the
// same way. It never prompts and never waits for a key: the session's own
// reporter does that once, after its summary.
//
// Made by TextReporter::ForSystem. Threads: as TextReporter, per system; its
// own mutex guards its fields and its two line buffers, and each buffer hands
// whole lines on under the lock of the reporter that made it (`target_lock`),
// which must outlive it.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

#include "app/PrefixedLines.h"
#include "app/TextReporter.h"

// The prefixed streams, built before the TextReporter base that writes to
// them.
struct SystemTextStreams {
    SystemTextStreams(std::ostream& out, std::ostream& warnings, std::mutex& target_lock, const std::string& prefix);

    PrefixedLines out_lines;
    PrefixedLines warning_lines;
    std::ostream out_stream;
    std::ostream warning_stream;
};

class SystemTextReporter : private SystemTextStreams, public TextReporter {
public:
    // `out` and `warnings` are the session's streams, written under
    // `target_lock`; all three must outlive this reporter.
    SystemTextReporter(std::ostream& out, std::ostream& warnings, std::mutex& target_lock, const std::string& port);
};
