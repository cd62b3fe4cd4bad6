#pragma once
// Where the logging settings live and where the log goes. The settings folder
// is the user's XDG data folder followed by "Corvane" and "Qel_SDK"; the log
// goes to the user's own folder inside the temporary-files folder
// ("qellog-<uid>") unless the settings name another place.
// Plain functions of the environment; safe on any thread that does not change
// the environment at the same time. No failure is thrown: a folder that cannot
// be determined comes back as an empty string.

#include <optional>
#include <string>

namespace Qel::Logging {

inline constexpr const char* kVendorFolder = "Corvane";
inline constexpr const char* kProductFolder = "Qel_SDK";
inline constexpr const char* kSettingsFileName = "settings.ini";
inline constexpr const char* kDefaultLogFileName = "qellog_%5N.log";
inline constexpr const char* kLogFolderPrefix = "qellog-";

// The base data folder from the two variables' values (either may be null):
// XDG_DATA_HOME when it is an absolute path, else HOME + "/.local/share" when
// HOME is an absolute path, else "". Relative values are ignored, as the XDG
// base directory rules ask.
std::string DataHomeFrom(const char* xdg_data_home, const char* home);

// The base data folder of the current user from the environment, falling back
// to the password database's home folder; "" when none can be found.
std::string DataHome();

// DataHome() + "/Corvane/Qel_SDK", or "" when DataHome() is "".
std::string SettingsFolder();

// SettingsFolder() + "/settings.ini", or "" when SettingsFolder() is "".
std::string SettingsFilePath();

// The name of the user's log folder inside the temporary-files folder:
// "qellog-" and the user id. The temporary folder is often /tmp, shared by
// every user, so each user (root included) gets a folder of their own.
std::string LogFolderName(unsigned long uid);

// The log file name to hand to the text-file sink. An absent or empty value
// gives the log folder and "qellog_%5N.log"; a value with neither "\" nor "/"
// in it is put into the log folder; any other value is used as written.
std::string ResolveLogFileName(const std::optional<std::string>& configured, const std::string& log_folder);

// A shell pattern (fnmatch) that matches every file name the text-file sink
// can make from the file-name part of a FileName value: each placeholder
// (%N, %5N, %Y, ...) matches any run of characters, "%%" is a "%", and every
// other character matches itself.
std::string LogFileGlob(const std::string& file_name_pattern);

}  // namespace Qel::Logging
