#include "Session.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DeviceText.h"
#include "FirmwareUpgradeSupervisor.h"
#include "JsonRecords.h"
#include "ProgressMeter.h"
#include "StopSignals.h"
#include "SystemSelection.h"
#include "UpgradeHistory.h"
#include "messaging/IConnectionManager.h"
#include "records/QELSystem.h"
#include "scan/ConnectionList.h"
#include "upgrade/FirmwareUpgrade.h"
#include "upgrade/McsImageData.h"

namespace {

using Qel::FirmwareUpgrade;
using Qel::FirmwareUpgradeErrors;
using Qel::FirmwareUpgradeStatus;

constexpr auto kPollPeriod = std::chrono::milliseconds(100);

// The session's account of one run: what the reporter and the history are
// told at its end.
struct RunRecord {
    SessionResult result;
    std::vector<std::string> error_codes;
    std::optional<Qel::QELSystem> before;  // the chosen system as the scan found it
    std::optional<Qel::QELSystem> after;   // read again after a successful upgrade
};

void Fail(Reporter& reporter, RunRecord& record, ErrorReport error) {
    record.error_codes.push_back(error.code);
    reporter.Error(error);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string NowUtc() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string VersionLine(const Qel::FirmwareVersion& version) {
    std::ostringstream text;
    Qel::PrintVersion(text, version);
    return text.str();
}

// The system number a line of input chooses: a decimal number from 1 to
// `count`, blanks around it allowed, nothing else on the line; 0 otherwise.
std::size_t ParseChoice(const std::string& line, std::size_t count) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return 0;
    const std::size_t last = line.find_last_not_of(" \t\r");
    std::size_t number = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return 0;
        number = number * 10 + static_cast<std::size_t>(c - '0');
        // Past the count no further digit can bring it back.
        if (number > count) return 0;
    }
    return number;
}

// Reads the operator's choice a whole line at a time; a line that does not
// choose a listed system asks again. Returns 0 at the end of input. A line is
// read in bounded pieces, so endless input without a line end cannot grow it.
std::size_t ReadChoice(Reporter& reporter, std::istream& in, std::size_t count) {
    constexpr std::size_t kLongestChoice = 64;
    for (;;) {
        reporter.ChoicePrompt();
        std::string line;
        bool too_long = false;
        char c = 0;
        bool got_any = false;
        while (in.get(c)) {
            got_any = true;
            if (c == '\n') break;
            if (line.size() < kLongestChoice) {
                line.push_back(c);
            } else {
                too_long = true;
            }
        }
        if (!got_any) return 0;
        const std::size_t choice = too_long ? 0 : ParseChoice(line, count);
        if (choice != 0) return choice;
        if (!in) return 0;
    }
}

// The 1-based number of the system the session works on, or 0 after an
// error was reported.
std::size_t ChooseSystem(const SessionSetup& setup, const std::vector<Qel::QELSystem>& systems, RunRecord& record) {
    Reporter& reporter = setup.reporter;
    if (setup.cmd.system) {
        std::vector<std::string> port_names;
        for (const Qel::QELSystem& found : systems) port_names.push_back(found.PortName());
        std::ostringstream said;
        const std::size_t named = ChooseNamedSystem(said, port_names, *setup.cmd.system);
        if (named == 0) {
            ErrorReport error{SystemsNamed(port_names, *setup.cmd.system).empty() ? "no-match" : "ambiguous", {}};
            std::istringstream lines(said.str());
            for (std::string line; std::getline(lines, line);) error.lines.push_back(ShownText(line));
            Fail(reporter, record, error);
        }
        return named;
    }
    if (setup.cmd.json) {
        // A script is never asked: one system is taken, several must be named.
        if (systems.size() == 1) return 1;
        Fail(reporter, record,
             {"choice-needed",
              {"", std::to_string(systems.size()) + " Qel Systems were found; name one with -s (--system)."}});
        return 0;
    }
    const std::size_t choice = ReadChoice(reporter, std::cin, systems.size());
    if (choice == 0) Fail(reporter, record, {"no-choice", {"", "", "No system selected (end of input)."}});
    return choice;
}

// What stopping now means for the controller, by the last stage it
// reported.
std::string InterruptedLine(SessionMode mode, const std::vector<std::string>& stages, int signo) {
    const std::string last = stages.empty() ? std::string() : stages.back();
    std::string line = std::string("F/W Upgrade: interrupted by ") + StopSignals::Name(signo) + " ";
    line += last.empty() ? std::string("before the controller reported a stage") : "after " + last;
    line += ": ";
    if (mode == SessionMode::Verify) {
        return line + "a verify only reads the flash; the firmware is unchanged.";
    }
    if (last.empty()) {
        return line + "the controller may already have begun; run the upgrade again before cycling power.";
    }
    if (last == "Erase OK") {
        return line + "the flash is erased and only partly programmed; run the upgrade again before cycling power.";
    }
    if (last == "Program OK") {
        return line + "the image is programmed but not yet verified; run the upgrade again before cycling power.";
    }
    if (last == "Verify OK" || last == "Leaving Upgrade Mode") {
        return line + "the new image is programmed and verified; cycle power to start it.";
    }
    return line + "the flash may be partly erased; run the upgrade again before cycling power.";
}

// The device's error bits, each with the console's two lines, in report
// order.
void ReportEngineErrors(Reporter& reporter, RunRecord& record, FirmwareUpgradeErrors errors, bool connection_lost) {
    struct Report {
        std::uint8_t bit;
        const char* code;
        const char* first;
        const char* second;
    };
    static const Report reports[] = {
        {FirmwareUpgradeErrors::StreamError, "stream-error", "F/W Upgrade: Stream Error",
         "   - Check MCS File Access permissions"},
        {FirmwareUpgradeErrors::FlashIdError, "flash-id-error", "F/W Upgrade: Unrecognised Flash ID Code",
         "   - Please contact Corvane"},
        {FirmwareUpgradeErrors::EraseError, "erase-error", "F/W Upgrade: Erase Error", "   - Please contact Corvane"},
        {FirmwareUpgradeErrors::ProgramError, "program-error", "F/W Upgrade: Program Error",
         "   - Please contact Corvane"},
        {FirmwareUpgradeErrors::TimedOut, "timed-out", "F/W Upgrade: Timed Out", "   - Please try upgrade again"},
        {FirmwareUpgradeErrors::CrcError, "crc-error", "F/W Upgrade: CRC Error",
         "   - Please check file contents are valid MCS format"},
    };
    for (const Report& report : reports) {
        if (!errors.Has(report.bit)) continue;
        // A run that timed out because the connection closed says so in its
        // code; the operator's lines stay those of the timeout.
        const std::string code =
            report.bit == FirmwareUpgradeErrors::TimedOut && connection_lost ? "connection-lost" : report.code;
        Fail(reporter, record, {code, {report.first, report.second}});
    }
}

void WriteHistory(const SessionSetup& setup, const RunRecord& record) {
    if (setup.history_path.empty()) return;
    const SessionResult& result = record.result;
    Json entry;
    entry["time"] = NowUtc();
    entry["schema"] = kJsonSchema;
    entry["program"] = "qel_fw_upgrade";
    entry["version"] = setup.tool_version;
    entry["mode"] = ModeName(result.mode);
    entry["port"] = result.port;
    entry["serial"] = result.serial;
    entry["before"] = record.before ? IdentityJson(*record.before) : Json(nullptr);
    entry["after"] = record.after ? IdentityJson(*record.after) : Json(nullptr);
    entry["image"] = ImageJson(result.image);
    entry["stages"] = result.stages;
    entry["result"] = result.interrupted ? "interrupted" : result.ok ? "ok" : "failed";
    entry["errors"] = record.error_codes;
    entry["exit_status"] = result.exit_status;
    entry["duration"] = result.duration_seconds;
    if (const auto failure = UpgradeHistory::Append(setup.history_path, entry)) {
        setup.reporter.Warning("Warning: the upgrade history was not written (" + ShownText(*failure) + ")");
    }
}

// Ends a run: the result's times and status, the history for an upgrade or
// verify, then the reporter's last word.
int Finish(const SessionSetup& setup, RunRecord& record, bool ok) {
    SessionResult& result = record.result;
    result.ok = ok;
    result.exit_status = ok ? 0 : 255;
    result.duration_seconds = SecondsSince(setup.started);
    if (!result.port.empty() && (result.mode == SessionMode::Upgrade || result.mode == SessionMode::Verify)) {
        WriteHistory(setup, record);
    }
    setup.reporter.Result(result);
    return ok ? 0 : -1;
}

// Stops the process at once after an interrupted run was reported: the
// engine's worker may still be waiting on the device.
[[noreturn]] void EndInterrupted() {
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(255);
}

// Runs the engine on the chosen, connected system to its end; returns the
// exit code. `system` is the session's copy of the chosen record.
int RunSystem(const SessionSetup& setup, Qel::QELSystem& system, RunRecord& record) {
    Reporter& reporter = setup.reporter;
    const SessionMode mode = record.result.mode;
    // Declared before the engine, so that it outlives every event.
    FirmwareUpgradeSupervisor supervisor(reporter);
    auto engine = std::make_unique<FirmwareUpgrade>(system, setup.image);
    for (int event = 0; event < Qel::FirmwareUpgradeEvent::Count; ++event) engine->Subscribe(event, &supervisor);

    reporter.RunStarting(mode);
    const bool started = mode == SessionMode::Verify ? engine->StartVerify() : engine->StartUpgrade();
    if (!started) {
        // Nothing was sent: the engine refuses a system that is not fully
        // identified or whose synthesiser cannot be upgraded remotely.
        const std::string reason = engine->FaultText();
        engine.reset();
        const Qel::QELSystem::IdentityReadFailures& failures = system.ReadFailures();
        if (!reason.empty()) {
            Fail(reporter, record, {"not-started", {"F/W Upgrade: not started: " + reason + ". Nothing was erased."}});
        } else if (failures.Failed > 0) {
            const int unanswered = failures.Failed - failures.CrcErrors;
            std::string why;
            if (unanswered > 0) why += std::to_string(unanswered) + " unanswered";
            if (failures.CrcErrors > 0) {
                why += (why.empty() ? "" : ", ") + std::to_string(failures.CrcErrors) + " with a CRC error";
            }
            Fail(reporter, record,
                 {"identity-incomplete",
                  {"F/W Upgrade: not started: the identity of this system could not be read completely during the "
                   "scan (" +
                   std::to_string(failures.Failed) + (failures.Failed == 1 ? " read" : " reads") + " failed: " + why +
                   "). Nothing was erased."}});
        } else {
            Fail(reporter, record,
                 {"not-upgradable",
                  {"F/W Upgrade: this system cannot be upgraded remotely (unidentified controller or "
                   "synthesiser, or no remote-upgrade support)"}});
        }
        return Finish(setup, record, false);
    }

    // A stop request only sets the flag; the loop below sees it within a
    // poll period.
    std::atomic<int> stop_signal{0};
    const int registration =
        setup.stop_signals != nullptr ? setup.stop_signals->Register([&stop_signal](int signo) { stop_signal = signo; })
                                      : 0;
    const auto unregister = [&] {
        if (setup.stop_signals != nullptr) setup.stop_signals->Unregister(registration);
    };

    ProgressMeter meter;
    for (;;) {
        if (engine->IsDone() && !engine->HasError()) break;
        // The poll's pace, cut short by the end of the run: the end is
        // reported at once, not at the next poll.
        engine->WaitUntilEnded(kPollPeriod);
        if (const int signo = stop_signal.load(); signo != 0) {
            unregister();
            record.result.stages = supervisor.Stages();
            record.result.interrupted = true;
            Fail(reporter, record, {"interrupted", {InterruptedLine(mode, record.result.stages, signo)}});
            Finish(setup, record, false);
            EndInterrupted();
        }
        if (engine->HasError()) {
            unregister();
            const bool connection_lost = system.Conn() == nullptr || !system.Conn()->IsOpen();
            ReportEngineErrors(reporter, record, engine->GetErrors(), connection_lost);
            const std::string reason = engine->FaultText();
            if (!reason.empty()) Fail(reporter, record, {"run-fault", {"F/W Upgrade: " + reason}});
            // The destructor waits for the run's closing command, so the
            // run's last events reach the supervisor before it goes.
            engine.reset();
            record.result.stages = supervisor.Stages();
            record.result.engine_error = true;
            return Finish(setup, record, false);
        }
        if (engine->GetStatus().InProgrammingPhase()) {
            reporter.Progress(
                meter.Sample(engine->BytesTransferred(), engine->TotalBytes(), std::chrono::steady_clock::now()));
        }
    }
    unregister();

    // The engine raises every event of a run before it publishes done, so no
    // notification can still be running on its worker here.
    for (int event = 0; event < Qel::FirmwareUpgradeEvent::Count; ++event) engine->Unsubscribe(event, &supervisor);
    engine.reset();
    record.result.stages = supervisor.Stages();

    if (mode == SessionMode::Upgrade) {
        // What the controller says about itself now, on the same connection.
        Qel::QELSystem after(system.Conn(), system.PortName());
        after.QueryIdentity();
        if (after.Controller().IsValid()) {
            record.result.controller_after = VersionNumber(after.Controller().Version());
            record.result.controller_after_text = VersionLine(after.Controller().Version());
        }
        record.after = after;
    }
    return Finish(setup, record, true);
}

}  // namespace

SessionMode ModeOf(const CommandLine& cmd) {
    if (cmd.show_help || cmd.Rejected()) return SessionMode::Help;
    if (cmd.show_version) return SessionMode::Version;
    if (cmd.list) return SessionMode::List;
    if (cmd.query) return SessionMode::Query;
    if (cmd.verify) return SessionMode::Verify;
    return SessionMode::Upgrade;
}

int RunSession(const SessionSetup& setup) {
    Reporter& reporter = setup.reporter;
    RunRecord record;
    record.result.mode = ModeOf(setup.cmd);
    record.result.image = setup.image_facts;

    reporter.Scanning();
    Qel::ConnectionList connections;
    for (const std::string& name : connections.TransportNames()) {
        if (name != "CM_SERIAL") continue;
        // Serial ports are opened only when named: a port may hold another
        // instrument that a probe would disturb.
        Qel::ScanConfig& serial = connections.Config("CM_SERIAL");
        serial.Enabled = !setup.cmd.serial_ports.empty();
        for (const std::string& port : setup.cmd.serial_ports) serial.Filter.Append(port);
    }
    const std::vector<Qel::QELSystem> systems = connections.Scan();

    reporter.SystemsFound(systems);
    if (systems.empty()) {
        Fail(reporter, record,
             {"no-system", {"", "Cannot find system to upgrade. Please check connection and try again."}});
        return Finish(setup, record, false);
    }
    if (record.result.mode == SessionMode::List) return Finish(setup, record, true);

    const std::size_t choice = ChooseSystem(setup, systems, record);
    if (choice == 0) return Finish(setup, record, false);

    Qel::QELSystem system = systems[choice - 1];
    record.before = system;
    record.result.port = system.PortName();
    record.result.serial = std::string(SerialNumberOf(system.PortName()));
    if (system.Controller().IsValid()) record.result.controller_before = VersionNumber(system.Controller().Version());
    system.Connect();
    reporter.Connecting(system);

    if (record.result.mode == SessionMode::Query) return Finish(setup, record, true);

    if (system.Conn() == nullptr || !system.Conn()->IsOpen()) {
        Fail(reporter, record,
             {"connect-failed", {"Unable to connect to QEL System on port: " + ShownText(system.PortName()) +
                                 ". Please check connection and try again."}});
        return Finish(setup, record, false);
    }
    return RunSystem(setup, system, record);
}
