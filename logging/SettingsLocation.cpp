/*
 * Works out where the settings file and the log go, from the environment and, failing that, the
 * password database. DataHome tries XDG_DATA_HOME, then HOME, then the password home;
 * SettingsFolder and SettingsFilePath join fixed names onto it, so an empty result passes straight
 * through. ResolveLogFileName and LogFileGlob turn a configured FileName into the sink's path and
 * a shell pattern for its files.
 */
#include "logging/SettingsLocation.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <vector>

namespace Qel::Logging {

namespace {

bool IsAbsolute(const char* value) {
    return value != nullptr && value[0] == '/';
}

// A slash is added only when missing, so "/home/u/" and "/home/u" both give "/home/u/x"; an empty
// folder gives "/x".
std::string JoinPath(std::string folder, const std::string& name) {
    if (folder.empty() || folder.back() != '/') {
        folder += '/';
    }
    return folder + name;
}

// HOME is unset for some services; the password database still knows.
std::string PasswordHome() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system sets no limit, so a fixed 16384-byte buffer is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A failed lookup, no entry or a relative home all give "", which DataHome treats as no home
    // at all.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        !IsAbsolute(result->pw_dir)) {
        return {};
    }
    return result->pw_dir;
}

}  // namespace

std::string DataHomeFrom(const char* xdg_data_home, const char* home) {
    if (IsAbsolute(xdg_data_home)) {
        return xdg_data_home;
    }
    if (IsAbsolute(home)) {
        return JoinPath(home, ".local/share");
    }
    return {};
}

std::string DataHome() {
    std::string folder = DataHomeFrom(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
    if (folder.empty()) {
        const std::string home = PasswordHome();
        if (!home.empty()) {
            folder = DataHomeFrom(nullptr, home.c_str());
        }
    }
    return folder;
}

std::string SettingsFolder() {
    const std::string base = DataHome();
    if (base.empty()) {
        return {};
    }
    return JoinPath(JoinPath(base, kVendorFolder), kProductFolder);
}

std::string SettingsFilePath() {
    const std::string folder = SettingsFolder();
    return folder.empty() ? std::string{} : JoinPath(folder, kSettingsFileName);
}

std::string LogFolderName(unsigned long uid) {
    return kLogFolderPrefix + std::to_string(uid);
}

std::string ResolveLogFileName(const std::optional<std::string>& configured, const std::string& log_folder) {
    if (!configured || configured->empty()) {
        return JoinPath(log_folder, kDefaultLogFileName);
    }
    // "run_%N.log" goes into the log folder; "logs/run.log" or "C:\run.log" is kept as written.
    if (configured->find_first_of("\\/") == std::string::npos) {
        return JoinPath(log_folder, *configured);
    }
    return *configured;
}

std::string LogFileGlob(const std::string& file_name_pattern) {
    std::string glob;
    for (std::size_t i = 0; i < file_name_pattern.size(); ++i) {
        const char c = file_name_pattern[i];
        if (c == '%' && i + 1 < file_name_pattern.size()) {
            if (file_name_pattern[i + 1] == '%') {
                glob += '%';
                ++i;
                continue;
            }
            // A width or other modifier may come before the letter (%5N).
            std::size_t end = i + 1;
            // For "qellog_%5N.log" this skips "5", and the loop's ++i then steps past "N", giving
            // "qellog_*.log"; a "%" at the very end stays literal.
            while (end < file_name_pattern.size() && !std::isalpha(static_cast<unsigned char>(file_name_pattern[end]))) {
                ++end;
            }
            // Neighbouring placeholders share one star: "%Y%m" gives "*".
            if (glob.empty() || glob.back() != '*') {
                glob += '*';
            }
            i = end;
            continue;
        }
        // Glob characters in literal text are escaped so fnmatch matches them as themselves.
        if (c == '*' || c == '?' || c == '[' || c == '\\') {
            glob += '\\';
        }
        glob += c;
    }
    return glob;
}

}  // namespace Qel::Logging
