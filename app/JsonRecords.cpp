/*
 * Builds the JSON objects for systems, their two units and image facts. VersionNumber and
 * BuildTime give empty text for a version that was never read, and TextOrNull turns that empty
 * text into null. Dump writes any of these as a single line of UTF-8.
 */
#include "app/JsonRecords.h"

#include <cstdio>

#include "app/SystemSelection.h"
#include "messaging/IConnectionManager.h"
#include "records/QELSystem.h"

Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

namespace {

template <typename Unit>
Json UnitJson(const Unit& unit) {
    Json json;
    json["model"] = unit.Model();
    json["description"] = unit.Description();
    // A version that was never read shows as null in both "version" and "built", not as an empty
    // string.
    json["version"] = TextOrNull(VersionNumber(unit.Version()));
    json["built"] = TextOrNull(BuildTime(unit.Version()));
    json["valid"] = unit.IsValid();
    return json;
}

}  // namespace

std::string VersionNumber(const Qel::FirmwareVersion& version) {
    // A negative Major marks a version that was never read.
    if (version.Major < 0) return {};
    return std::to_string(version.Major) + "." + std::to_string(version.Minor) + "." + std::to_string(version.Revision);
}

std::string BuildTime(const Qel::FirmwareVersion& version) {
    const std::tm& t = version.BuildTime;
    // A day outside 1 to 31 or a month outside 0 to 11 counts as no date. tm_year counts from 1900
    // and tm_mon from 0, hence the two shifts below.
    if (t.tm_mday < 1 || t.tm_mday > 31 || t.tm_mon < 0 || t.tm_mon > 11) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                  t.tm_min);
    return text;
}

Json SystemJson(const Qel::QELSystem& system) {
    Json json;
    json["port"] = system.PortName();
    // Null when the system has no connection object.
    json["transport"] = system.Conn() != nullptr ? Json(system.Conn()->Ident()) : Json(nullptr);
    json["serial"] = std::string(SerialNumberOf(system.PortName()));
    json["controller"] = UnitJson(system.Controller());
    json["synthesiser"] = UnitJson(system.Synthesiser());
    return json;
}

Json IdentityJson(const Qel::QELSystem& system) {
    Json json;
    json["controller"] = UnitJson(system.Controller());
    json["synthesiser"] = UnitJson(system.Synthesiser());
    return json;
}

Json ImageJson(const std::optional<ImageFacts>& image) {
    if (!image) return nullptr;
    Json json;
    json["path"] = image->path;
    json["size"] = image->size;
    json["sha256"] = image->sha256;
    return json;
}

std::string Dump(const Json& value) {
    // An indent of -1 gives a single line with no breaks. ensure_ascii false keeps UTF-8 as it is,
    // and the replace handler writes U+FFFD for invalid bytes instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
