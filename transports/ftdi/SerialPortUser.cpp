/*
 * Reports the first user of a serial port node, for a log line. It first scans every process's
 * open descriptors under /proc and stops at the first one that resolves to the same file or
 * character device. Only if none is found, or the node cannot be stat'ed, does it look for a lock
 * file LCK..NAME in the lock folder. A lock names its owner by pid, in ASCII or as a 4-byte binary
 * int, and counts only while that pid runs.
 */
#include "transports/ftdi/SerialPortUser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace Qel {

namespace {

// The node itself, or another node of the same character device.
bool SameFile(const struct stat& a, const struct stat& b) {
    if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
    // A descriptor opened through another node of the same device has a different inode but the
    // same st_rdev, so it still counts.
    return S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode) && a.st_rdev == b.st_rdev;
}

std::string CommandOf(const std::string& pid) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

bool Running(long pid) {
    if (pid <= 0) return false;
    // Signal 0 only checks that the pid exists. EPERM means it exists under another user, so it
    // still counts as running.
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::string> OpenBy(const struct stat& port) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return std::nullopt;
    std::optional<std::string> user;
    while (!user) {
        const dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        const std::string pid = entry->d_name;
        // Only numeric entries are processes; this skips names such as "self".
        if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0]))) continue;
        const std::string folder = "/proc/" + pid + "/fd";
        DIR* fds = opendir(folder.c_str());
        if (fds == nullptr) continue;  // gone, or not ours to look at
        while (const dirent* fd = readdir(fds)) {
            if (fd->d_name[0] == '.') continue;
            struct stat info {};
            // stat follows the fd link to the file that is open, not the link itself.
            if (stat((folder + "/" + fd->d_name).c_str(), &info) == 0 && SameFile(info, port)) {
                const std::string command = CommandOf(pid);
                user = "process " + pid + (command.empty() ? "" : " (" + command + ")");
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return user;
}

std::optional<std::string> LockedBy(const std::string& node, const std::string& lock_folder) {
    // With no '/', rfind gives npos and npos + 1 is 0, so the whole name is used; "/dev/ttyUSB0"
    // gives LCK..ttyUSB0.
    const std::string name = node.substr(node.rfind('/') + 1);
    const std::string path = lock_folder + "/LCK.." + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    char text[64] = {};
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    long pid = 0;
    bool ascii = true;
    for (ssize_t i = 0; i < got; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isdigit(c) && c != ' ' && c != '\n') ascii = false;
    }
    // Four bytes that are all digits, such as "1234", are read as text, not as binary.
    if (got == 4 && !ascii) {
        // The old binary form: the process id as a native int.
        std::int32_t binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        pid = binary;
    } else if (got > 0 && ascii) {
        char* end = nullptr;
        pid = std::strtol(text, &end, 10);
        // Text made only of spaces or newlines has no digits, so the lock counts as held.
        if (end == text) pid = -1;
    } else {
        pid = -1;
    }
    if (pid == -1) return "lock file " + path;  // unreadable: assume it is held
    // A pid of 0 or below, or one that no longer runs, makes the lock stale and unreported.
    if (!Running(pid)) return std::nullopt;     // stale
    return "lock file " + path + " of process " + std::to_string(pid);
}

}  // namespace

std::optional<std::string> SerialPortUser(const std::string& node, const std::string& lock_folder) {
    struct stat port {};
    if (stat(node.c_str(), &port) == 0) {
        if (auto user = OpenBy(port)) return user;
    }
    return LockedBy(node, lock_folder);
}

}  // namespace Qel
