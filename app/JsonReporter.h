// JsonReporter: JSON Lines for scripts. Standard output carries one JSON
// object per line and nothing else; the first line is the "start" event
// with the schema version. Events: "start", "system" (one per system
// found), "selected", "stage", "progress" (every 20th poll of the
// programming phase, as the text form's progress lines), "error" (a stable
// code and the console's text lines) and "result", always last. Human text
// (help, warnings) goes to `chatter` (standard error). No prompt, no key
// wait.
//
// Threads: Stage on the engine's worker, the rest on the session's thread;
// `mutex_` guards the streams and the fields below it, so every object is
// written whole. Output errors are ignored.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>

#include "JsonRecords.h"
#include "Reporter.h"

class JsonReporter : public Reporter {
public:
    JsonReporter(std::ostream& out, std::ostream& chatter, std::string tool_version);

    void Banner() override;
    void Help(const std::string& help_text) override;
    void Version(const std::string& line) override;
    void ImageOpened(const std::string& path) override;
    void Scanning() override;
    void SystemsFound(const std::vector<Qel::QELSystem>& systems) override;
    void ChoicePrompt() override;
    void Connecting(const Qel::QELSystem& system) override;
    void RunStarting(SessionMode mode) override;
    void Stage(int event) override;
    void Progress(const ProgressReport& progress) override;
    void Error(const ErrorReport& error) override;
    void Warning(const std::string& line) override;
    void Result(const SessionResult& result) override;

private:
    // Writes `event` as one line; the first line written gets the start
    // event before it. Caller holds mutex_.
    void Emit(const Json& event);

    std::mutex mutex_;
    std::ostream& out_;      // guarded by mutex_
    std::ostream& chatter_;  // guarded by mutex_
    const std::string tool_version_;
    bool started_ = false;  // guarded by mutex_
    int polls_ = 0;         // guarded by mutex_
};
