#include "app/Session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/DeviceText.h"
#include "app/FirmwareUpgradeSupervisor.h"
#include "app/JsonRecords.h"
#include "app/ScanScope.h"
#include "app/ScanWarnings.h"
#include "app/StopRequest.h"
#include "app/StopSignals.h"
#include "app/SystemSelection.h"
#include "app/UpgradeHistory.h"
#include "messaging/IConnectionManager.h"
#include "records/QELSystem.h"
#include "scan/ConnectionList.h"
#include "upgrade/FirmwareUpgrade.h"
#include "upgrade/McsImageData.h"

namespace {

using Qel::FirmwareUpgrade;
using Qel::FirmwareUpgradeErrors;
using Qel::FirmwareUpgradeStatus;

// The slice of the wait for a run's end: the engine bounds every run, and a
// cancel ends it at once.
constexpr auto kEndWait = std::chrono::seconds(1);

// The session's account of one run: what the reporter and the history are
// told at its end.
struct RunRecord {
    SessionResult result;
    std::vector<std::string> error_codes;
    std::optional<Qel::QELSystem> before;  // the chosen system as the scan found it
    std::optional<Qel::QELSystem> after;   // read again after a successful upgrade
    // When the system's own run began (its connection); unset before.
    std::optional<std::chrono::steady_clock::time_point> run_started;
    // Taken but refused before anything was sent: nothing for the history.
    bool refused = false;
};

// One chosen system's run: the system it works on, where it reports, and
// the engine with its supervisor. Members end in reverse order: the engine
// before the supervisor, the reporter and the system it uses.
struct SystemRun {
    Qel::QELSystem system;                   // the session's copy of the chosen record, on the manager it runs over
    std::unique_ptr<Reporter> own_reporter;  // one of several systems: the reporter made for it
    Reporter* reporter = nullptr;            // own_reporter, or the session's for a single system
    RunRecord record;
    std::string refusal;  // why this system must not run beside another (SystemPick)
    std::unique_ptr<FirmwareUpgradeSupervisor> supervisor;
    std::unique_ptr<FirmwareUpgrade> engine;
    int exit_code = -1;
};

void Fail(Reporter& reporter, RunRecord& record, ErrorReport error) {
    record.error_codes.push_back(error.code);
    reporter.Error(error);
}

// A stop request ended what the session was doing; `lines` say what that was.
void Interrupted(Reporter& reporter, RunRecord& record, std::vector<std::string> lines) {
    record.result.interrupted = true;
    Fail(reporter, record, {"interrupted", std::move(lines)});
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

// The systems the session works on (indexes into `systems`, each once, with
// the reason a system taken is not run); empty after an error was reported.
std::vector<SystemPick> ChooseSystems(const SessionSetup& setup, const std::vector<Qel::QELSystem>& systems,
                                      RunRecord& record) {
    Reporter& reporter = setup.reporter;
    if (!setup.cmd.systems.empty() || setup.cmd.all) {
        std::vector<ListedSystem> listed;
        for (const Qel::QELSystem& found : systems) {
            const bool ethernet = found.Conn() != nullptr && found.Conn()->Ident() == "CM_ETH";
            listed.push_back({found.PortName(), ethernet ? EthernetAddressOf(found.PortName()) : std::string()});
        }
        const SystemChoice choice =
            setup.cmd.all ? ChooseAllSystems(listed) : ChooseNamedSystems(listed, setup.cmd.systems);
        for (const std::string& warning : choice.warnings) reporter.Warning(warning);
        if (choice.error) Fail(reporter, record, *choice.error);
        return choice.picks;
    }
    if (setup.cmd.json) {
        // A script is never asked: one system is taken, several must be named.
        if (systems.size() == 1) return {{0, {}}};
        Fail(reporter, record,
             {"choice-needed",
              {"", std::to_string(systems.size()) + " Qel Systems were found; name one with -s (--system)."}});
        return {};
    }
    // Asked at the console, the operator's Ctrl-C ends the process, as it
    // always has: nothing runs yet that it could leave half done.
    if (setup.stop.Requested()) return {};
    setup.stop.Suspend();
    const std::size_t choice = ReadChoice(reporter, std::cin, systems.size());
    setup.stop.Resume();
    if (choice == 0) {
        Fail(reporter, record, {"no-choice", {"", "", "No system selected (end of input)."}});
        return {};
    }
    return {{choice - 1, {}}};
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

void WriteHistory(const SessionSetup& setup, Reporter& reporter, const RunRecord& record) {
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
        reporter.Warning("Warning: the upgrade history was not written (" + ShownText(*failure) + ")");
    }
}

// Ends a run, or a session that chose no system: the result's times and
// status, the history for an upgrade or verify, then the reporter's last
// word. A stop that came meanwhile and was not reported yet makes it an
// interrupted one. Before the session's own last word, which a key wait may
// follow, the signals get their default back.
int Finish(const SessionSetup& setup, Reporter& reporter, RunRecord& record, bool ok) {
    SessionResult& result = record.result;
    if (const int signo = setup.stop.Signal(); signo != 0 && !result.interrupted) {
        Interrupted(reporter, record, {std::string("Interrupted by ") + StopSignals::Name(signo) + "."});
    }
    ok = ok && !result.interrupted;
    result.ok = ok;
    result.exit_status = ok ? 0 : 255;
    result.duration_seconds = SecondsSince(setup.started);
    if (record.run_started) result.run_seconds = SecondsSince(*record.run_started);
    result.errors = record.error_codes;
    if (!record.refused && !result.port.empty() &&
        (result.mode == SessionMode::Upgrade || result.mode == SessionMode::Verify)) {
        WriteHistory(setup, reporter, record);
    }
    if (&reporter == &setup.reporter && !setup.cmd.json) setup.stop.Suspend();
    reporter.Result(result);
    return ok ? 0 : -1;
}

// Runs the engine on the run's connected system to its end; returns the
// exit code. The engine pushes the stages and the progress to the
// supervisor; the session only waits for the end. A stop request cancels the
// run, which then ends at once with its closing command.
int RunSystem(const SessionSetup& setup, SystemRun& run) {
    Reporter& reporter = *run.reporter;
    RunRecord& record = run.record;
    const SessionMode mode = record.result.mode;
    // Made before the engine, so that it outlives every event.
    run.supervisor = std::make_unique<FirmwareUpgradeSupervisor>(reporter, record.result.stages);
    FirmwareUpgradeSupervisor& supervisor = *run.supervisor;
    // ConnectAndRun runs a system only once its connection is open.
    Qel::IConnectionManager& connection = *run.system.Conn();
    run.engine = std::make_unique<FirmwareUpgrade>(connection, run.system, setup.image);
    FirmwareUpgrade& engine = *run.engine;
    for (int event = 0; event < Qel::FirmwareUpgradeEvent::Count; ++event) engine.Subscribe(event, &supervisor);
    engine.SetProgressHandler(
        [&supervisor](const Qel::FirmwareUpgradeProgress& progress) { supervisor.OnProgress(progress); });

    reporter.RunStarting(mode);
    std::optional<StopAction> cancel_on_stop(std::in_place, setup.stop, [&engine] { engine.Cancel(); });
    const bool started = mode == SessionMode::Verify ? engine.StartVerify() : engine.StartUpgrade();
    if (!started) {
        cancel_on_stop.reset();
        // Nothing was sent: the engine refuses a system that is not fully
        // identified or whose synthesiser cannot be upgraded remotely.
        const std::string reason = engine.FaultText();
        run.engine.reset();
        const Qel::QELSystem::IdentityReadFailures& failures = run.system.ReadFailures();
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
        return Finish(setup, reporter, record, false);
    }
    // A stop that came before the run began found nothing to cancel.
    if (setup.stop.Requested()) engine.Cancel();
    bool ended = false;
    while (!ended) ended = engine.WaitUntilEnded(kEndWait);
    cancel_on_stop.reset();

    // Every event of the run has been raised: none is being delivered now.
    for (int event = 0; event < Qel::FirmwareUpgradeEvent::Count; ++event) engine.Unsubscribe(event, &supervisor);
    engine.SetProgressHandler({});
    record.result.bytes_sent = mode == SessionMode::Upgrade ? engine.BytesTransferred() : 0;
    record.result.answers_lost = engine.AnswersLost();
    const bool cancelled = engine.Cancelled();
    const bool failed = engine.HasError() && !cancelled;
    const FirmwareUpgradeErrors errors = engine.GetErrors();
    const std::string reason = engine.FaultText();
    run.engine.reset();

    if (failed) {
        ReportEngineErrors(reporter, record, errors, !connection.IsOpen());
        if (!reason.empty()) Fail(reporter, record, {"run-fault", {"F/W Upgrade: " + reason}});
        record.result.engine_error = true;
        return Finish(setup, reporter, record, false);
    }
    if (!cancelled && mode == SessionMode::Upgrade) {
        // What the controller says about itself now, on the same connection.
        Qel::QELSystem after(&connection, run.system.PortName());
        after.QueryIdentity();
        if (after.Controller().IsValid()) {
            record.result.controller_after = VersionNumber(after.Controller().Version());
            record.result.controller_after_text = VersionLine(after.Controller().Version());
        }
        record.after = after;
    }
    // Cancelled, or stopped as it succeeded: what the controller holds now.
    if (const int signo = setup.stop.Signal(); signo != 0) {
        Interrupted(reporter, record, {InterruptedLine(mode, record.result.stages, signo)});
        return Finish(setup, reporter, record, false);
    }
    return Finish(setup, reporter, record, true);
}

// Connects the run's system, says so with its identity, and runs it (or, for
// a query, ends there).
int ConnectAndRun(const SessionSetup& setup, SystemRun& run) {
    Reporter& reporter = *run.reporter;
    RunRecord& record = run.record;
    Qel::QELSystem& system = run.system;
    record.run_started = std::chrono::steady_clock::now();
    record.before = system;
    record.result.port = system.PortName();
    record.result.serial = std::string(SerialNumberOf(system.PortName()));
    if (system.Controller().IsValid()) record.result.controller_before = VersionNumber(system.Controller().Version());
    system.Connect();
    reporter.Connecting(system);

    if (record.result.mode == SessionMode::Query) return Finish(setup, reporter, record, true);

    if (system.Conn() == nullptr || !system.Conn()->IsOpen()) {
        Fail(reporter, record,
             {"connect-failed",
              {"Unable to connect to QEL System on port: " + ShownText(system.PortName()) +
               ". Please check connection and try again."}});
        return Finish(setup, reporter, record, false);
    }
    if (const int signo = setup.stop.Signal(); signo != 0) {
        // Stopped while connecting: this system has not been sent anything.
        Interrupted(reporter, record,
                    {std::string("F/W Upgrade: interrupted by ") + StopSignals::Name(signo) +
                     " before the run started: nothing was sent to the controller."});
        return Finish(setup, reporter, record, false);
    }
    return RunSystem(setup, run);
}

// One of several systems, on a thread of its own: its run, then its
// connection closed, beside the others' runs. A system refused to run beside
// another only says so: its manager may be serving that other system.
void RunOneOfMany(const SessionSetup& setup, SystemRun& run) {
    if (!run.refusal.empty()) {
        RunRecord& record = run.record;
        record.refused = true;
        record.result.port = run.system.PortName();
        record.result.serial = std::string(SerialNumberOf(run.system.PortName()));
        if (run.system.Controller().IsValid()) {
            record.result.controller_before = VersionNumber(run.system.Controller().Version());
        }
        Fail(*run.reporter, record, {"same-address", {run.refusal}});
        run.exit_code = Finish(setup, *run.reporter, record, false);
        return;
    }
    try {
        run.exit_code = ConnectAndRun(setup, run);
    } catch (const std::exception& e) {
        Fail(*run.reporter, run.record, {"run-fault", {std::string("F/W Upgrade: ") + e.what()}});
        run.exit_code = Finish(setup, *run.reporter, run.record, false);
    }
    // A run cut short by the exception stops before its connection goes.
    if (run.engine) {
        run.engine->Cancel();
        run.engine.reset();
    }
    if (run.system.Conn() != nullptr) run.system.Conn()->Disconnect();
}

// Every chosen system at the same time, each on its own connection and
// thread, reporting through a reporter of its own; the session's reporter
// then ends with all their results, and with a failed row for each address
// of `unanswered` (a host --all was told of that never answered). Returns
// the process exit code: 0 only when every system succeeded.
int RunMany(const SessionSetup& setup, Qel::ConnectionList& connections, const std::vector<Qel::QELSystem>& systems,
            const std::vector<SystemPick>& chosen, const std::vector<std::string>& unanswered) {
    const SessionMode mode = ModeOf(setup.cmd);
    std::vector<std::unique_ptr<SystemRun>> runs;
    std::vector<const Qel::IConnectionManager*> serving;
    for (const SystemPick& pick : chosen) {
        const Qel::QELSystem& found = systems[pick.index];
        auto run = std::make_unique<SystemRun>();
        run->refusal = pick.refusal;
        // The manager that found a system serves the first system of its
        // transport; each further one gets a manager of its own, made here,
        // before any connection opens. A refused system connects nowhere.
        if (!pick.refusal.empty()) {
            run->system = found;
        } else if (found.Conn() == nullptr ||
                   std::find(serving.begin(), serving.end(), found.Conn()) == serving.end()) {
            run->system = found;
            serving.push_back(found.Conn());
        } else {
            run->system = connections.WithOwnManager(found);
        }
        run->own_reporter = setup.reporter.ForSystem(found.PortName());
        run->reporter = run->own_reporter.get();
        run->record.result.mode = mode;
        run->record.result.image = setup.image_facts;
        runs.push_back(std::move(run));
    }

    {
        // Ctrl-C stops every run, whichever stage each is in: each cancels
        // its own engine on the session's stop.
        std::vector<std::thread> threads;
        for (const auto& run : runs) {
            SystemRun& one = *run;
            try {
                threads.emplace_back([&setup, &one] { RunOneOfMany(setup, one); });
            } catch (const std::system_error&) {
                // No thread to be had: this system runs here, after the
                // others have started.
                RunOneOfMany(setup, one);
            }
        }
        for (std::thread& thread : threads) thread.join();
    }

    SessionResult overall;
    overall.mode = mode;
    overall.ok = true;
    overall.image = setup.image_facts;
    for (const auto& run : runs) {
        overall.runs.push_back(run->record.result);
        overall.ok = overall.ok && run->exit_code == 0;
        overall.interrupted = overall.interrupted || run->record.result.interrupted;
    }
    for (const std::string& address : unanswered) {
        SessionResult silent;
        silent.mode = mode;
        silent.port = address;
        silent.errors = {"no-answer"};
        overall.runs.push_back(silent);
        overall.ok = false;
    }
    // A stop request that found no run to stop (queries, all ended) still
    // ends the session as an interrupted one, without its prompt.
    if (setup.stop.Requested()) {
        overall.interrupted = true;
        overall.ok = false;
    }
    overall.exit_status = overall.ok ? 0 : 255;
    overall.duration_seconds = SecondsSince(setup.started);
    if (!setup.cmd.json) setup.stop.Suspend();
    setup.reporter.Result(overall);
    return overall.ok ? 0 : -1;
}

}  // namespace

SessionMode ModeOf(const CommandLine& cmd) {
    if (cmd.show_help || cmd.Rejected()) return SessionMode::Help;
    if (cmd.show_version) return SessionMode::Version;
    if (cmd.show_history) return SessionMode::History;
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

    ScanScope scope;
    if (const std::optional<ErrorReport> refused = ResolveScanScope(setup.cmd, scope)) {
        Fail(reporter, record, *refused);
        return Finish(setup, reporter, record, false);
    }
    reporter.Scanning();
    for (const std::string& note : scope.notes) reporter.Warning(note);
    // Each would otherwise show only as a system not found.
    for (const std::string& warning : ScanInputWarnings(setup.cmd)) reporter.Warning(warning);
    Qel::ConnectionList connections;
    ApplyScanScope(scope, connections);
    std::vector<Qel::QELSystem> systems;
    {
        std::stop_source scan_stop;
        const StopAction stop_scan(setup.stop, [&scan_stop] { scan_stop.request_stop(); });
        systems = connections.Scan(scan_stop.get_token());
    }
    if (const int signo = setup.stop.Signal(); signo != 0) {
        Interrupted(reporter, record,
                    {"", std::string("Interrupted by ") + StopSignals::Name(signo) +
                             ": the scan was interrupted, before any system was chosen."});
        return Finish(setup, reporter, record, false);
    }
    const std::vector<std::string> unanswered = connections.UnansweredAddresses();
    for (const std::string& address : unanswered) reporter.NoAnswer(address);

    reporter.SystemsFound(systems);
    if (systems.empty()) {
        Fail(reporter, record,
             {"no-system", {"", "Cannot find system to upgrade. Please check connection and try again."}});
        return Finish(setup, reporter, record, false);
    }
    if (record.result.mode == SessionMode::List) return Finish(setup, reporter, record, true);

    const std::vector<SystemPick> chosen = ChooseSystems(setup, systems, record);
    if (chosen.empty()) return Finish(setup, reporter, record, false);
    // Nothing a script named is skipped without failing: with --all, a host
    // that never answered counts as a failed system.
    if (chosen.size() > 1 || (setup.cmd.all && !unanswered.empty())) {
        return RunMany(setup, connections, systems, chosen, setup.cmd.all ? unanswered : std::vector<std::string>{});
    }

    // One system: the session's own reporter, exactly as it has always run.
    SystemRun run;
    run.system = systems[chosen.front().index];
    run.reporter = &reporter;
    run.record = std::move(record);
    return ConnectAndRun(setup, run);
}
