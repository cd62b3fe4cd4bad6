// JsonReporter: JSON Lines for scripts. Standard output carries one JSON
// object per line and nothing else; the first line is the "start" event
// with the schema version. Events: "start", "system" (one per system
// found), "no-answer" (one per --address host that did not answer),
// "selected", "stage", "progress" (every 20th progress sample of the
// programming phase, as the text form's progress lines), "error" (a stable
// code and the console's text lines) and "result", always last for a single
// system, with the answers the run lost ("answers_lost", as in each row of
// the summary), and "warning" (the console's line for something that does
// not change the outcome). Every event of a system's run (from "selected"
// on) carries its "port". Several systems at once each report through a reporter of their
// own (ForSystem), which shares this one's output; each ends with its
// "result", and this reporter ends the session with one "summary" event
// (the overall verdict and every system's row). Human text (help, and each
// warning again) goes to `chatter` (standard error), a system's warnings
// marked with its port name as in the text form. No prompt, no key wait.
//
// Threads: Stage and Progress on the engine's worker, the rest on the
// session's thread or a system's; the output's mutex (shared with the systems' reporters)
// guards the streams, the start flag and every reporter's fields, so every
// object is written whole. Output errors are ignored.
#pragma once

#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "app/JsonRecords.h"
#include "app/Reporter.h"

class JsonReporter : public Reporter {
public:
    JsonReporter(std::ostream& out, std::ostream& chatter, std::string tool_version);

    void Banner() override;
    void Help(const std::string& help_text) override;
    void Version(const std::string& line) override;
    void History(const std::vector<nlohmann::ordered_json>& records) override;
    void ImageOpened(const std::string& path) override;
    void Scanning() override;
    void NoAnswer(const std::string& address) override;
    void SystemsFound(const std::vector<Qel::QELSystem>& systems) override;
    void ChoicePrompt() override;
    void Connecting(const Qel::QELSystem& system) override;
    void RunStarting(SessionMode mode) override;
    void Stage(int event) override;
    void Progress(const ProgressReport& progress) override;
    void Error(const ErrorReport& error) override;
    void Warning(const std::string& line) override;
    void Result(const SessionResult& result) override;
    std::unique_ptr<Reporter> ForSystem(const std::string& port) override;

private:
    // What the session's reporter and its systems' reporters write to.
    struct Output {
        Output(std::ostream& o, std::ostream& c, std::string v) : out(o), chatter(c), tool_version(std::move(v)) {}
        std::mutex mutex;
        std::ostream& out;      // guarded by mutex
        std::ostream& chatter;  // guarded by mutex
        const std::string tool_version;
        bool started = false;  // guarded by mutex
    };

    // A system's own reporter (ForSystem).
    JsonReporter(std::shared_ptr<Output> output, std::string port);

    // Writes `event` as one line, with the port of this reporter's system
    // when it has one; the first line written gets the start event before
    // it. Caller holds the output's mutex.
    void Emit(Json event);

    const std::shared_ptr<Output> output_;
    std::string port_;  // guarded by the output's mutex; empty until a system is chosen
    // One of several systems: its warnings on `chatter` name it.
    const bool one_of_many_ = false;
    int samples_ = 0;  // guarded by the output's mutex
};
