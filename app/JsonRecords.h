// The JSON shapes the utility writes, shared by the JSON Lines output and
// the upgrade history, so that a system or a result reads the same in both.
// Device text goes in as the device gave it: the JSON writer escapes
// controls, and Dump replaces bytes that are not UTF-8, so every line is
// valid JSON in valid UTF-8.
//
// Pure functions; no state, no locks.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "app/Reporter.h"

namespace Qel {
class QELSystem;
struct FirmwareVersion;
}  // namespace Qel

using Json = nlohmann::ordered_json;

// The version JSON Lines and the history carry in their first object / in
// every entry: a change that breaks a reader raises it.
inline constexpr int kJsonSchema = 1;

// "MAJOR.MINOR.REVISION"; empty for a version that was never read.
std::string VersionNumber(const Qel::FirmwareVersion& version);
// The build time as "YYYY-MM-DDTHH:MM"; empty when it names no date.
std::string BuildTime(const Qel::FirmwareVersion& version);

// The text, or null when it is empty (a value that was never read).
Json TextOrNull(const std::string& text);

// {"port", "transport", "serial", "controller": {...}, "synthesiser": {...}}
// where each unit is {"model", "description", "version", "built", "valid"}.
Json SystemJson(const Qel::QELSystem& system);
// Just the two units, for the history's before and after.
Json IdentityJson(const Qel::QELSystem& system);
// {"path", "size", "sha256"} or null.
Json ImageJson(const std::optional<ImageFacts>& image);

// One line of JSON, without its line end.
std::string Dump(const Json& value);
