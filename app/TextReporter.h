// TextReporter: the console's own text, line for line as an operator has
// always seen it (banner, list, choice prompt, identity, the stage lines, a
// progress line for every 20th progress sample of the programming phase,
// about every 2 s, the error report and the closing "Press any key to exit
// ... " with its key wait). A run that lost answers says how many, in one
// line, before its verdict.
//
// Device text (port names, models, descriptions) is shown through ShownText,
// so a unit cannot send escape sequences to the terminal. In list mode the
// list goes to `out` one line per system and everything else (banner, scan
// line, errors) to `chatter`, so that a script reads the list alone; no
// prompt and no key wait then.
//
// Several systems at once: each reports through a SystemTextReporter
// (ForSystem), whose lines carry its port name and reach `out` under this
// reporter's mutex; this reporter's Result then ends the session with a
// summary table (port, serial, result, controller version before and after,
// seconds, rate) before the closing prompt.
//
// Threads: Stage and Progress on the engine's worker, the rest on the
// session's thread; `mutex_` guards the streams and every field below it, so
// that lines from the two threads, and from the systems' reporters, never
// mix. Output errors are ignored.
#pragma once

#include <iosfwd>
#include <mutex>
#include <string>

#include "app/Reporter.h"

class TextReporter : public Reporter {
public:
    // Both streams must outlive the reporter; `chatter` may be `out`.
    TextReporter(std::ostream& out, std::ostream& chatter, bool list_mode);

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

    // The progress line of the plain text form.
    static std::string ProgressLine(const ProgressReport& progress);
    // The line of a run that lost answers; empty when it lost none.
    static std::string AnswersLostLine(std::uint64_t answers_lost);
    // A rate as the console writes it: "64.0 KiB/s", "1.5 MiB/s".
    static std::string RateFigure(double bytes_per_second);
    // The closing table of a session that ran several systems (`result.runs`).
    static std::string SummaryText(const SessionResult& result);

protected:
    enum class Role {
        Session,  // the console's whole dialogue
        List,     // --list: the list alone on `out`
        System,   // one of several systems: its run's lines, no prompt
    };
    // `warnings` takes the warnings (standard error for the public form).
    TextReporter(std::ostream& out, std::ostream& warnings, Role role);

    // Writes `text` to `stream` whole and flushed; the caller holds mutex_.
    void Write(std::ostream& stream, const std::string& text);
    // Called with mutex_ held before anything is written: a form that keeps
    // a line open (the live progress line) ends it here.
    virtual void BeforeWrite() {}

    std::mutex mutex_;
    std::ostream& out_;       // guarded by mutex_
    std::ostream& chatter_;   // guarded by mutex_
    std::ostream& warnings_;  // guarded by mutex_
    const Role role_;
    const bool list_mode_;
    bool scan_started_ = false;                    // guarded by mutex_
    SessionMode run_mode_ = SessionMode::Upgrade;  // guarded by mutex_
    int samples_ = 0;                                // guarded by mutex_
};
