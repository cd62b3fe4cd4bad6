#include "JsonReporter.h"

#include <ostream>

#include "FirmwareUpgradeSupervisor.h"
#include "SystemSelection.h"
#include "records/QELSystem.h"
#include "upgrade/FirmwareUpgradeTypes.h"

namespace {

constexpr int kPollsPerProgressEvent = 20;

}  // namespace

JsonReporter::JsonReporter(std::ostream& out, std::ostream& chatter, std::string tool_version)
    : out_(out), chatter_(chatter), tool_version_(std::move(tool_version)) {}

void JsonReporter::Emit(const Json& event) {
    if (!started_) {
        started_ = true;
        Json start;
        start["event"] = "start";
        start["schema"] = kJsonSchema;
        start["program"] = "qel_fw_upgrade";
        start["version"] = tool_version_;
        out_ << Dump(start) << '\n';
    }
    if (!event.is_null()) out_ << Dump(event) << '\n';
    out_ << std::flush;
}

void JsonReporter::Banner() {
    std::lock_guard<std::mutex> lock(mutex_);
    Emit(nullptr);
}

void JsonReporter::Help(const std::string& help_text) {
    std::lock_guard<std::mutex> lock(mutex_);
    chatter_ << help_text << '\n' << std::flush;
}

void JsonReporter::Version(const std::string& /*line*/) {
    // The start event carries the version already.
    std::lock_guard<std::mutex> lock(mutex_);
    Emit(nullptr);
}

void JsonReporter::ImageOpened(const std::string& /*path*/) {}

void JsonReporter::Scanning() {}

void JsonReporter::SystemsFound(const std::vector<Qel::QELSystem>& systems) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Qel::QELSystem& system : systems) {
        Json event;
        event["event"] = "system";
        const Json fields = SystemJson(system);
        for (const auto& [key, value] : fields.items()) event[key] = value;
        Emit(event);
    }
}

void JsonReporter::ChoicePrompt() {}

void JsonReporter::Connecting(const Qel::QELSystem& system) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json event;
    event["event"] = "selected";
    event["port"] = system.PortName();
    event["serial"] = std::string(SerialNumberOf(system.PortName()));
    Emit(event);
}

void JsonReporter::RunStarting(SessionMode /*mode*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    polls_ = 0;
}

void JsonReporter::Stage(int event_id) {
    // Done and Error are not stages: the result and the error events carry them.
    const std::string name = FirmwareUpgradeSupervisor::StageName(event_id);
    if (name.empty()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Json event;
    event["event"] = "stage";
    event["stage"] = name;
    Emit(event);
}

void JsonReporter::Progress(const ProgressReport& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (polls_ < kPollsPerProgressEvent - 1) {
        ++polls_;
        return;
    }
    polls_ = 0;
    Json event;
    event["event"] = "progress";
    event["bytes"] = progress.bytes;
    event["total"] = progress.total;
    event["rate"] = progress.rate;
    event["seconds_left"] = progress.seconds_left ? Json(*progress.seconds_left) : Json(nullptr);
    Emit(event);
}

void JsonReporter::Error(const ErrorReport& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json event;
    event["event"] = "error";
    event["code"] = error.code;
    Json lines = Json::array();
    for (const std::string& line : error.lines) {
        if (!line.empty()) lines.push_back(line);
    }
    event["lines"] = lines;
    Emit(event);
}

void JsonReporter::Warning(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    chatter_ << line << '\n' << std::flush;
}

void JsonReporter::Result(const SessionResult& result) {
    std::lock_guard<std::mutex> lock(mutex_);
    Json event;
    event["event"] = "result";
    event["mode"] = ModeName(result.mode);
    event["ok"] = result.ok;
    event["exit_status"] = result.exit_status;
    event["duration"] = result.duration_seconds;
    event["port"] = result.port.empty() ? Json(nullptr) : Json(result.port);
    event["serial"] = result.port.empty() ? Json(nullptr) : Json(result.serial);
    event["image"] = ImageJson(result.image);
    event["controller_version_before"] =
        result.controller_before.empty() ? Json(nullptr) : Json(result.controller_before);
    event["controller_version_after"] =
        result.controller_after.empty() ? Json(nullptr) : Json(result.controller_after);
    event["stages"] = result.stages;
    event["interrupted"] = result.interrupted;
    Emit(event);
}
