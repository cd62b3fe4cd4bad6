#include "app/UpgradeHistory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace UpgradeHistory {

namespace {

constexpr const char* kFolder = "qel_fw_upgrade";
constexpr const char* kFile = "history.jsonl";

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::string Reason(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Creates every missing folder of `path` with mode 0700.
bool CreateFolders(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

}  // namespace

std::string DefaultPath() {
    const char* state = std::getenv("XDG_STATE_HOME");
    // A relative XDG_STATE_HOME is invalid and must be ignored.
    if (state != nullptr && state[0] == '/') return std::string(state) + "/" + kFolder + "/" + kFile;
    std::string home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
        home = env;
    } else if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr) {
        home = entry->pw_dir;
    }
    if (home.empty()) return {};
    return home + "/.local/state/" + kFolder + "/" + kFile;
}

std::optional<std::string> Append(const std::string& path, const Json& entry) {
    if (path.empty()) return std::string("no home folder to keep it in");
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    if (!CreateFolders(folder)) return Reason("cannot create " + folder);
    Descriptor dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0) return Reason(folder);
    struct stat folder_status {};
    if (::fstat(dir.fd, &folder_status) != 0) return Reason(folder);
    if (folder_status.st_uid != ::geteuid()) return folder + " belongs to another user";
    if ((folder_status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return folder + " is writable by other users";

    Descriptor file;
    // Non-blocking, so that a FIFO planted under the name cannot hold the
    // run; it is refused below as not a regular file.
    file.fd = ::openat(dir.fd, name.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (file.fd < 0) return Reason(path);
    struct stat file_status {};
    if (::fstat(file.fd, &file_status) != 0) return Reason(path);
    if (!S_ISREG(file_status.st_mode)) return path + " is not a regular file";
    if (file_status.st_uid != ::geteuid()) return path + " belongs to another user";

    if (::flock(file.fd, LOCK_EX) != 0) return Reason(path);
    const std::string line = Dump(entry) + "\n";
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(file.fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Reason("cannot write " + path);
        written += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

}  // namespace UpgradeHistory
