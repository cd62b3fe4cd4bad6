/*
 * Writes the session's reports as JSON Lines on one stream and human text (help, warnings) on a
 * chatter stream. Every reporter of a session shares one Output: the streams, the tool version, a
 * mutex and a started flag. ForSystem makes a per-system reporter that tags its events with its
 * port. Each public method that writes takes the shared mutex and then calls Emit, so lines from
 * systems running at the same time never interleave. Emit writes the start object once, before the
 * first line, and flushes after every call.
 */
#include "app/JsonReporter.h"

#include <ostream>

#include "app/DeviceText.h"
#include "app/FirmwareUpgradeSupervisor.h"
#include "app/SystemSelection.h"
#include "records/QELSystem.h"
#include "upgrade/FirmwareUpgradeTypes.h"

namespace {

// Only one progress sample in this many becomes an event.
constexpr int kSamplesPerProgressEvent = 20;

}  // namespace

JsonReporter::JsonReporter(std::ostream& out, std::ostream& chatter, std::string tool_version)
    : output_(std::make_shared<Output>(out, chatter, std::move(tool_version))) {}

// Per-system reporters share the parent's Output and prefix their chatter lines with their port.
JsonReporter::JsonReporter(std::shared_ptr<Output> output, std::string port)
    : output_(std::move(output)), port_(std::move(port)), one_of_many_(true) {}

std::unique_ptr<Reporter> JsonReporter::ForSystem(const std::string& port) {
    return std::unique_ptr<Reporter>(new JsonReporter(output_, port));
}

// Must be called with output_->mutex held, since it reads and writes the shared started flag and
// stream.
void JsonReporter::Emit(Json event) {
    std::ostream& out = output_->out;
    // The flag is shared, so whichever reporter emits first writes the start line, and no other
    // reporter writes it again.
    if (!output_->started) {
        output_->started = true;
        Json start;
        start["event"] = "start";
        start["schema"] = kJsonSchema;
        start["program"] = "qel_fw_upgrade";
        start["version"] = output_->tool_version;
        out << Dump(start) << '\n';
    }
    // A null event only ensures the start line has been written. Banner, Version and an empty
    // History rely on this so that standard output is never left without it.
    if (!event.is_null()) {
        // An event that already names a port, such as "selected", keeps its own.
        if (!port_.empty() && !event.contains("port")) event["port"] = port_;
        out << Dump(event) << '\n';
    }
    out << std::flush;
}

void JsonReporter::Banner() {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    Emit(nullptr);
}

void JsonReporter::Help(const std::string& help_text) {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    // Help goes to chatter, so standard output holds nothing but JSON Lines.
    output_->chatter << help_text << '\n' << std::flush;
}

void JsonReporter::Version(const std::string& /*line*/) {
    // The start event carries the version already.
    const std::lock_guard<std::mutex> lock(output_->mutex);
    Emit(nullptr);
}

void JsonReporter::History(const std::vector<Json>& records) {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    for (const Json& record : records) {
        Json event;
        event["event"] = "history";
        event["record"] = record;
        Emit(event);
    }
    if (records.empty()) Emit(nullptr);
}

void JsonReporter::ImageOpened(const std::string& /*path*/) {}

void JsonReporter::Scanning() {}

void JsonReporter::NoAnswer(const std::string& address) {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    Json event;
    event["event"] = "no-answer";
    event["address"] = address;
    Emit(event);
}

void JsonReporter::SystemsFound(const std::vector<Qel::QELSystem>& systems) {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    for (const Qel::QELSystem& system : systems) {
        Json event;
        event["event"] = "system";
        const Json fields = SystemJson(system);
        // The system's fields follow "event" in their own order, because ordered_json keeps
        // insertion order.
        for (const auto& [key, value] : fields.items()) event[key] = value;
        Emit(event);
    }
}

void JsonReporter::ChoicePrompt() {}

void JsonReporter::Connecting(const Qel::QELSystem& system) {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    // From here on, every event from this reporter carries this port.
    port_ = system.PortName();
    Json event;
    event["event"] = "selected";
    event["port"] = system.PortName();
    event["serial"] = std::string(SerialNumberOf(system.PortName()));
    Emit(event);
}

void JsonReporter::RunStarting(SessionMode /*mode*/) {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    // Each run counts its samples afresh.
    samples_ = 0;
}

void JsonReporter::Stage(int event_id) {
    // Done and Error are not stages: the result and the error events carry them.
    const std::string name = FirmwareUpgradeSupervisor::StageName(event_id);
    // StageName reads no shared state, so the check needs no lock.
    if (name.empty()) return;
    const std::lock_guard<std::mutex> lock(output_->mutex);
    Json event;
    event["event"] = "stage";
    event["stage"] = name;
    Emit(event);
}

void JsonReporter::Progress(const ProgressReport& progress) {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    // Calls with samples_ from 0 to 18 only count. On the twentieth call samples_ is 19, so that
    // sample is emitted and the counter resets; thus the twentieth, fortieth, and so on are
    // emitted.
    if (samples_ < kSamplesPerProgressEvent - 1) {
        ++samples_;
        return;
    }
    samples_ = 0;
    Json event;
    event["event"] = "progress";
    event["bytes"] = progress.bytes;
    event["total"] = progress.total;
    event["rate"] = progress.rate;
    // Null until ReportOf has a rate to work from.
    event["seconds_left"] = progress.seconds_left ? Json(*progress.seconds_left) : Json(nullptr);
    Emit(event);
}

void JsonReporter::Error(const ErrorReport& error) {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    Json event;
    event["event"] = "error";
    event["code"] = error.code;
    Json lines = Json::array();
    for (const std::string& line : error.lines) {
        // Empty lines are left out of the array.
        if (!line.empty()) lines.push_back(line);
    }
    event["lines"] = lines;
    Emit(event);
}

void JsonReporter::Warning(const std::string& line) {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    // Only the port is passed through ShownText here; it is shown in brackets before the line.
    if (one_of_many_) output_->chatter << '[' << ShownText(port_) << "] ";
    output_->chatter << line << '\n' << std::flush;
    // A script reads standard output alone: the warning is an event there too.
    Json event;
    event["event"] = "warning";
    event["lines"] = Json::array({line});
    Emit(event);
}

namespace {

// One system's row of the summary event.
Json SummaryRow(const SessionResult& run) {
    Json row;
    row["port"] = run.port;
    row["serial"] = run.serial;
    row["ok"] = run.ok;
    // An interrupted run reads "interrupted" whatever its ok flag is.
    row["result"] = run.interrupted ? "interrupted" : run.ok ? "ok" : "failed";
    row["errors"] = run.errors;
    row["controller_version_before"] = TextOrNull(run.controller_before);
    row["controller_version_after"] = TextOrNull(run.controller_after);
    row["seconds"] = run.run_seconds;
    row["bytes"] = run.bytes_sent;
    row["answers_lost"] = run.answers_lost;
    // A run of zero seconds reports a rate of 0 instead of dividing by zero. Example: 1000000
    // bytes in 8 seconds gives 125000.
    row["rate"] = run.run_seconds > 0 ? static_cast<double>(run.bytes_sent) / run.run_seconds : 0.0;
    return row;
}

}  // namespace

void JsonReporter::Result(const SessionResult& result) {
    const std::lock_guard<std::mutex> lock(output_->mutex);
    // With runs present, one summary event covers every system; otherwise a single result event is
    // written.
    if (!result.runs.empty()) {
        // The session of several systems: each has said its own result.
        Json event;
        event["event"] = "summary";
        event["mode"] = ModeName(result.mode);
        event["ok"] = result.ok;
        event["exit_status"] = result.exit_status;
        event["duration"] = result.duration_seconds;
        event["image"] = ImageJson(result.image);
        event["interrupted"] = result.interrupted;
        Json systems = Json::array();
        for (const SessionResult& run : result.runs) systems.push_back(SummaryRow(run));
        event["systems"] = systems;
        Emit(event);
        return;
    }
    Json event;
    event["event"] = "result";
    // A rejected command line has no mode, so the field is null.
    event["mode"] = result.rejected ? Json(nullptr) : Json(ModeName(result.mode));
    event["ok"] = result.ok;
    event["exit_status"] = result.exit_status;
    event["duration"] = result.duration_seconds;
    event["port"] = TextOrNull(result.port);
    // Serial is null whenever there is no port, even if serial text is present.
    event["serial"] = result.port.empty() ? Json(nullptr) : Json(result.serial);
    event["image"] = ImageJson(result.image);
    event["controller_version_before"] = TextOrNull(result.controller_before);
    event["controller_version_after"] = TextOrNull(result.controller_after);
    event["stages"] = result.stages;
    event["errors"] = result.errors;
    event["interrupted"] = result.interrupted;
    event["answers_lost"] = result.answers_lost;
    Emit(event);
}
