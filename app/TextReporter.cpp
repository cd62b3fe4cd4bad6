/*
 * Turns session events into console text: results, stages and summaries go to `out_`, banner and
 * scan chatter to `chatter_`, and warnings to `warnings_`. Each public method takes `mutex_` and
 * writes through `Write`, which calls BeforeWrite and flushes, so text appears at once and calls
 * from run threads never interleave. `ForSystem` makes a per-system reporter that shares this
 * one's streams and uses `mutex_` as its target lock. Per run, `RunStarting` resets the progress
 * counter that `Progress` uses to thin its lines. `Result` ends a session with the summary and,
 * where someone waits, a prompt; it drops the lock before waiting for a key.
 */
#include "app/TextReporter.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string_view>

#include "app/Console.h"
#include "app/DeviceText.h"
#include "app/JsonRecords.h"
#include "app/SystemSelection.h"
#include "app/SystemTextReporter.h"
#include "messaging/IConnectionManager.h"
#include "records/QELSystem.h"
#include "upgrade/FirmwareUpgradeTypes.h"

namespace {

constexpr int kSamplesPerProgressLine = 20;

// Indexed by FirmwareUpgradeEvent id. Done prints nothing here: a run is
// done only when the session has judged it so (RunSucceeded), since the
// controller also reports done after an error.
constexpr std::array<std::string_view, Qel::FirmwareUpgradeEvent::Count> kStageLines = {
    "",
    "F/W Upgrade: >> ERROR <<\n",
    "F/W Upgrade: Started\n",
    "F/W Upgrade: Initialize OK\n",
    "F/W Upgrade: Check ID OK\n",
    "F/W Upgrade: Entered Upgrade Mode\n",
    "F/W Upgrade: Erase OK\n",
    "F/W Upgrade: Program OK\n",
    "F/W Upgrade: Verify OK\n",
    "F/W Upgrade: Leaving Upgrade Mode\n",
};

// Each part appears only when the record is valid. Frequencies are divided by 1,000,000 and
// labelled MHz, so a LowerFreq of 250000000 prints "LF: 250MHz". The trailing blank line sets the
// block apart from what follows.
std::string IdentityText(const Qel::QELSystem& system) {
    std::ostringstream text;
    const Qel::QELSynthesiser& synth = system.Synthesiser();
    if (synth.IsValid()) {
        const Qel::SynthCaps& caps = synth.Capabilities();
        text << "Found Synthesiser: " << ShownText(synth.Model()) << " : " << ShownText(synth.Description()) << '\n';
        text << " FW Version: ";
        Qel::PrintVersion(text, synth.Version()) << '\n';
        text << " LF: " << caps.LowerFreq / 1000000.0 << "MHz  UF: " << caps.UpperFreq / 1000000.0
             << "MHz  SC: " << caps.SysClock / 1000000.0 << "MHz" << '\n';
    }
    const Qel::QELController& controller = system.Controller();
    if (controller.IsValid()) {
        text << "Found Controller: " << ShownText(controller.Model()) << " : " << ShownText(controller.Description())
             << '\n';
        text << " FW Version: ";
        Qel::PrintVersion(text, controller.Version()) << '\n';
    }
    text << '\n';
    return text.str();
}

// One line of --list: port, transport, serial number, controller model and
// version, synthesiser model, tab-separated; "-" for what is unknown.
std::string ListLine(const Qel::QELSystem& system) {
    // An empty value becomes "-", so every line keeps six tab-separated fields even for a system
    // that reported nothing.
    const auto field = [](const std::string& text) { return text.empty() ? std::string("-") : ShownText(text); };
    const Qel::QELController& controller = system.Controller();
    const Qel::QELSynthesiser& synth = system.Synthesiser();
    return field(system.PortName()) + '\t' + field(system.Conn() != nullptr ? system.Conn()->Ident() : "") + '\t' +
           field(std::string(SerialNumberOf(system.PortName()))) + '\t' +
           field(controller.IsValid() ? controller.Model() : "") + '\t' +
           field(controller.IsValid() ? VersionNumber(controller.Version()) : "") + '\t' +
           field(synth.IsValid() ? synth.Model() : "") + '\n';
}

// A field of a history record as text: "-" for what is missing or not a
// string; device text made safe to show.
std::string RecordText(const Json& record, std::initializer_list<const char*> path) {
    // Walks the keys in order. A missing key or a non-object on the way gives "-", so {"before",
    // "controller", "version"} on a record without "before" gives "-".
    const Json* at = &record;
    for (const char* key : path) {
        if (!at->is_object() || !at->contains(key)) return "-";
        at = &(*at)[key];
    }
    // An empty string counts as missing. A number is printed as JSON, so 3 gives "3".
    if (at->is_string() && !at->get_ref<const std::string&>().empty()) return ShownText(at->get<std::string>());
    if (at->is_number()) return at->dump();
    return "-";
}

// The history as a table: one row per record, oldest first.
std::string HistoryTable(const std::vector<Json>& records) {
    // No records: nothing at all, not even the heading row.
    if (records.empty()) return {};
    std::vector<std::vector<std::string>> rows{{"Time", "Mode", "Port", "Result", "Before", "After", "Image"}};
    for (const Json& record : records) {
        std::string result = RecordText(record, {"result"});
        // The first error is appended only when it is a string, e.g. "FAILED" with errors ["x"]
        // gives "FAILED (x)".
        if (record.contains("errors") && record["errors"].is_array() && !record["errors"].empty() &&
            record["errors"].front().is_string()) {
            result += " (" + ShownText(record["errors"].front().get<std::string>()) + ")";
        }
        std::string image = RecordText(record, {"image", "path"});
        // Keeps only the file name: "/a/b/fw.bin" gives "fw.bin". With no slash, rfind gives npos,
        // npos + 1 wraps to 0, and the whole text stays.
        if (image != "-") image = image.substr(image.rfind('/') + 1);
        rows.push_back({RecordText(record, {"time"}), RecordText(record, {"mode"}), RecordText(record, {"port"}),
                        result, RecordText(record, {"before", "controller", "version"}),
                        RecordText(record, {"after", "controller", "version"}), image});
    }
    // Each width is the widest cell in its column, heading included.
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    std::string text;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t column = 0; column < row.size(); ++column) {
            line += row[column];
            // Pads each cell to its column width plus two spaces: a cell "OK" in a column of width
            // 6 gets 6 spaces. The last column gets no padding, so lines carry no trailing spaces.
            if (column + 1 < row.size()) line += std::string(widths[column] - row[column].size() + 2, ' ');
        }
        text += line + "\n";
    }
    return text;
}

}  // namespace

// Upgrade breaks out to the final return, so it and any value not listed give "upgrade".
const char* ModeName(SessionMode mode) {
    switch (mode) {
        case SessionMode::Help:
            return "help";
        case SessionMode::Version:
            return "version";
        case SessionMode::History:
            return "history";
        case SessionMode::List:
            return "list";
        case SessionMode::Query:
            return "query";
        case SessionMode::Verify:
            return "verify";
        case SessionMode::Upgrade:
            break;
    }
    return "upgrade";
}

// The session or list reporter: warnings always go to std::cerr, and chatter has its own stream,
// separate from `out_`.
TextReporter::TextReporter(std::ostream& out, std::ostream& chatter, bool list_mode)
    : out_(out),
      chatter_(chatter),
      warnings_(std::cerr),
      role_(list_mode ? Role::List : Role::Session),
      list_mode_(list_mode) {}

// Used for a per-system reporter: its chatter shares `out`, so every line of it gets the same
// prefix.
TextReporter::TextReporter(std::ostream& out, std::ostream& warnings, Role role)
    : out_(out), chatter_(out), warnings_(warnings), role_(role), list_mode_(role == Role::List) {}

// The child's buffers hand on whole lines under this reporter's `mutex_`, so lines from systems
// that run at once reach `out_` and `warnings_` one whole line at a time.
std::unique_ptr<Reporter> TextReporter::ForSystem(const std::string& port) {
    return std::make_unique<SystemTextReporter>(out_, warnings_, mutex_, port);
}

// Callers hold `mutex_`. BeforeWrite runs before every write, including the warnings written in
// `Warning`.
void TextReporter::Write(std::ostream& stream, const std::string& text) {
    BeforeWrite();
    stream << text << std::flush;
}

void TextReporter::Banner() {
    std::lock_guard<std::mutex> lock(mutex_);
    Write(chatter_, "\nQel Firmware Upgrade Utility\nUpgrades and verifies the controller firmware of Qel Systems\n" +
                        std::string(66, '=') + "\n");
}

void TextReporter::Help(const std::string& help_text) {
    std::lock_guard<std::mutex> lock(mutex_);
    Write(out_, help_text + "\n");
}

void TextReporter::Version(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    Write(out_, line + "\n");
}

void TextReporter::History(const std::vector<Json>& records) {
    std::lock_guard<std::mutex> lock(mutex_);
    Write(out_, HistoryTable(records));
}

void TextReporter::ImageOpened(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    Write(chatter_, "\nUpgrading from " + ShownText(path) + "\n");
}

void TextReporter::Scanning() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembered for `Result`: prompts after a scan do not end their line.
    scan_started_ = true;
    Write(chatter_, "\nScanning for Qel Systems ... please wait ... \n");
}

void TextReporter::NoAnswer(const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // In list mode the message goes to the chatter stream, leaving `out_` to the list lines alone.
    Write(list_mode_ ? chatter_ : out_, "No Qel System answered at " + ShownText(address) + ".\n");
}

void TextReporter::SystemsFound(const std::vector<Qel::QELSystem>& systems) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    // List mode writes one line per system; with none found, it writes empty text. Otherwise the
    // systems are numbered from 1, matching the choice prompt.
    if (list_mode_) {
        for (const Qel::QELSystem& system : systems) text += ListLine(system);
    } else if (!systems.empty()) {
        text = "Discovered " + std::to_string(systems.size()) + " Qel Systems: \n";
        for (std::size_t k = 0; k < systems.size(); ++k) {
            text += "  " + std::to_string(k + 1) + ") " + ShownText(systems[k].PortName()) + "\n";
        }
    }
    Write(out_, text);
}

void TextReporter::ChoicePrompt() {
    std::lock_guard<std::mutex> lock(mutex_);
    // No newline, so the operator types the choice on the same line.
    Write(out_, "Select a system to continue ... ");
}

void TextReporter::Connecting(const Qel::QELSystem& system) {
    std::lock_guard<std::mutex> lock(mutex_);
    Write(out_, "\nConnecting to QEL System on port: " + ShownText(system.PortName()) + "\n" + IdentityText(system));
}

void TextReporter::RunStarting(SessionMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each run starts its count afresh, so its first progress line comes after a full 20 samples.
    run_mode_ = mode;
    samples_ = 0;
}

void TextReporter::Stage(int event) {
    // Events out of the table's range are dropped before locking. Index 0 writes an empty string.
    if (event < 0 || event >= static_cast<int>(kStageLines.size())) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (event == Qel::FirmwareUpgradeEvent::Done) {
        return;
    }
    Write(out_, std::string(kStageLines[static_cast<std::size_t>(event)]));
}

// The percentage is cut toward zero: 1536 of 4096 bytes is 37.5 and prints "37%".
std::string TextReporter::ProgressLine(const ProgressReport& progress) {
    const auto percent =
        static_cast<long long>(static_cast<double>(progress.bytes) * 100.0 / static_cast<double>(progress.total));
    return "Transferred " + std::to_string(progress.bytes) + "/" + std::to_string(progress.total) + " bytes (" +
           std::to_string(percent) + "%)";
}

std::string TextReporter::AnswersLostLine(std::uint64_t answers_lost) {
    // No line when nothing was lost; one lost answer takes the singular wording.
    if (answers_lost == 0) return {};
    return "F/W Upgrade: " + std::to_string(answers_lost) +
           (answers_lost == 1 ? " answer from the controller was lost" : " answers from the controller were lost") +
           " during the run";
}

std::string TextReporter::RateFigure(double bytes_per_second) {
    char text[48];
    if (bytes_per_second >= 1024.0 * 1024.0) {
        std::snprintf(text, sizeof text, "%.1f MiB/s", bytes_per_second / (1024.0 * 1024.0));
    } else {
        std::snprintf(text, sizeof text, "%.1f KiB/s", bytes_per_second / 1024.0);
    }
    return text;
}

std::string TextReporter::SummaryText(const SessionResult& result) {
    const std::vector<std::string> heading{"Port", "Serial", "Result", "Before", "After", "Seconds", "Rate"};
    std::vector<std::vector<std::string>> rows{heading};
    std::size_t succeeded = 0;
    for (const SessionResult& run : result.runs) {
        const auto known = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
        // An interruption outranks failure in the verdict. A failed run shows its first error in
        // parentheses.
        std::string verdict = "OK";
        if (run.interrupted) {
            verdict = "INTERRUPTED";
        } else if (!run.ok) {
            verdict = run.errors.empty() ? "FAILED" : "FAILED (" + run.errors.front() + ")";
        }
        char seconds[32];
        // Run time with one decimal, e.g. 12.345 prints "12.3".
        std::snprintf(seconds, sizeof seconds, "%.1f", run.run_seconds);
        // A rate only for an upgrade that sent its image: a failed run's
        // would say little about the system.
        const bool rated = run.ok && run.mode == SessionMode::Upgrade && run.bytes_sent > 0 && run.run_seconds > 0;
        rows.push_back({ShownText(run.port), ShownText(run.serial), verdict, known(run.controller_before),
                        known(run.controller_after), seconds,
                        rated ? RateFigure(static_cast<double>(run.bytes_sent) / run.run_seconds) : "-"});
        // The count follows `ok` alone, for the closing line.
        if (run.ok) ++succeeded;
    }
    std::vector<std::size_t> widths(heading.size(), 0);
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], row[column].size());
        }
    }
    std::string text = "\nSummary:\n";
    for (const auto& row : rows) {
        std::string line = " ";
        for (std::size_t column = 0; column < row.size(); ++column) {
            line += " " + row[column];
            // Cells are separated by one space, with one more in front of each line, and padded to
            // their column width.
            if (column + 1 < row.size()) line += std::string(widths[column] - row[column].size() + 1, ' ');
        }
        text += line + "\n";
    }
    // Every mode other than Verify or Query is worded "Upgraded".
    const char* verb = result.mode == SessionMode::Verify  ? "Verified"
                       : result.mode == SessionMode::Query ? "Queried"
                                                           : "Upgraded";
    text += std::string(verb) + " " + std::to_string(succeeded) + " of " + std::to_string(result.runs.size()) +
            " Qel Systems.\n";
    return text;
}

void TextReporter::Progress(const ProgressReport& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Prints on every 20th call only: calls 1 to 19 raise `samples_` from 0 to 19, and the 20th
    // prints a line and resets it to 0.
    if (samples_ < kSamplesPerProgressLine - 1) {
        ++samples_;
        return;
    }
    samples_ = 0;
    Write(out_, ProgressLine(progress) + "\n");
}

void TextReporter::Error(const ErrorReport& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : error.lines) text += line + "\n";
    Write(list_mode_ ? chatter_ : out_, text);
}

void TextReporter::Warning(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    BeforeWrite();
    // Never on standard output: a warning must not change what a script
    // reads there.
    warnings_ << line << '\n' << std::flush;
}

void TextReporter::Result(const SessionResult& result) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The lost-answers line is written only for a session without a per-run list, since runs
    // report their own.
    if (result.runs.empty() && result.answers_lost > 0) Write(out_, AnswersLostLine(result.answers_lost) + "\n");
    // With several systems each has said its own verdict.
    if (result.ok && result.runs.empty() &&
        (result.mode == SessionMode::Upgrade || result.mode == SessionMode::Verify)) {
        // Only a successful single run in Upgrade or Verify mode gets DONE. An upgrade adds the
        // power-cycle request and the version read after it, or "unknown" when the identity could
        // not be read again.
        std::string text = "F/W Upgrade: DONE!\n";
        if (result.mode == SessionMode::Upgrade) {
            text += "Please cycle power to enable upgrade\n";
            text +=
                "Controller FW Version after upgrade: " +
                (result.controller_after_text.empty() ? std::string("unknown (the identity could not be read again)")
                                                      : result.controller_after_text) +
                "\n";
        }
        Write(out_, text);
    }
    // One system among several: the session's reporter prompts once, after
    // every system has ended.
    if (role_ == Role::System) return;
    // The summary table appears only when the session holds per-run results.
    if (!result.runs.empty()) Write(out_, SummaryText(result));
    // No prompt where nobody waits for one: a list or version for a script,
    // a run the operator has just interrupted.
    if (list_mode_ || result.mode == SessionMode::Version || result.interrupted) return;
    // After the engine's error report the key wait comes without its prompt.
    if (result.engine_error) {
        // The lock is released before waiting, so per-system reporters that share `mutex_` are not
        // held up by a key wait.
        lock.unlock();
        WaitForKey();
        return;
    }
    // The prompts before the scan end their line; those after it do not.
    Write(out_, "\n");
    // Before any scan the prompt ends its line; after one it does not.
    const bool end_line = !scan_started_;
    lock.unlock();
    // Runs without the lock, for the same reason as the key wait above.
    PromptAndWaitForKey(out_, end_line);
}
