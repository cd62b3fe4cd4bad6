#include "app/UpgradeHistory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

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

// Opens of the file for one entry: more are needed only when other writers
// keep rotating it under this one.
constexpr int kMaxPasses = 8;
constexpr auto kLockRetry = std::chrono::milliseconds(10);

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

// Takes the exclusive lock on `fd`, waiting at most until `deadline`: a
// program that holds it for ever must not hold the run. Empty once held.
std::optional<std::string> LockUntil(int fd, std::chrono::steady_clock::time_point deadline, const std::string& path) {
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return Reason(path);
        if (std::chrono::steady_clock::now() >= deadline) return path + " is locked by another program";
        std::this_thread::sleep_for(kLockRetry);
    }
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

std::optional<std::string> Append(const std::string& path, const Json& entry, const Limits& limits) {
    if (path.empty()) return std::string("no home folder to keep it in");
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string rotated = name + ".1";

    if (!CreateFolders(folder)) return Reason("cannot create " + folder);
    Descriptor dir;
    dir.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir.fd < 0) return Reason(folder);
    struct stat folder_status {};
    if (::fstat(dir.fd, &folder_status) != 0) return Reason(folder);
    if (folder_status.st_uid != ::geteuid()) return folder + " belongs to another user";
    if ((folder_status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return folder + " is writable by other users";

    const std::string record = Dump(entry) + "\n";
    const auto deadline = std::chrono::steady_clock::now() + limits.lock_wait;
    // Each pass opens the file at its name; another pass follows only when
    // that file was rotated away while this writer waited for its lock.
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        Descriptor file;
        // Non-blocking, so that a FIFO planted under the name cannot hold the
        // run; it is refused below as not a regular file. Readable, for the
        // last byte an earlier writer left.
        file.fd = ::openat(dir.fd, name.c_str(),
                           O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
        if (file.fd < 0) return Reason(path);
        struct stat file_status {};
        if (::fstat(file.fd, &file_status) != 0) return Reason(path);
        if (!S_ISREG(file_status.st_mode)) return path + " is not a regular file";
        if (file_status.st_uid != ::geteuid()) return path + " belongs to another user";

        if (const auto failure = LockUntil(file.fd, deadline, path)) return failure;
        struct stat at_name {};
        if (::fstatat(dir.fd, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 ||
            at_name.st_dev != file_status.st_dev || at_name.st_ino != file_status.st_ino) {
            continue;  // rotated by another writer: its successor takes the entry
        }
        if (::fstat(file.fd, &file_status) != 0) return Reason(path);
        const auto size = static_cast<std::uint64_t>(file_status.st_size);
        // The lock keeps every other writer of ours off both names, so the
        // file is moved whole; if it cannot be moved the entry still goes in,
        // since losing it would be worse than a larger file.
        if (size > 0 && size + record.size() > limits.rotation_bytes &&
            ::renameat(dir.fd, name.c_str(), dir.fd, rotated.c_str()) == 0) {
            continue;
        }

        // A line cut short (a full disk, a killed writer) must not swallow
        // this entry: it starts on a line of its own.
        char last = '\n';
        if (size > 0 && ::pread(file.fd, &last, 1, static_cast<off_t>(size - 1)) != 1) return Reason(path);
        const std::string line = last == '\n' ? record : "\n" + record;
        std::size_t written = 0;
        while (written < line.size()) {
            const ssize_t n = ::write(file.fd, line.data() + written, line.size() - written);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Reason("cannot write " + path);
            written += static_cast<std::size_t>(n);
        }
        return std::nullopt;
    }
    return path + " was replaced too often while waiting to write";
}

}  // namespace UpgradeHistory
