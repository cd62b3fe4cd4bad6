#include "sim/usb/SocketPeers.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace QelSim {

namespace {

// Inodes of the connections accepted on `path`, from the kernel's table of
// Unix sockets: the server side of each carries the listener's path, the
// listener itself the accepting flag. Read from /proc, so that no descriptor
// of another thread is touched.
std::set<ino_t> AcceptedOn(const std::string& path) {
    constexpr unsigned long kAccepting = 0x10000;  // __SO_ACCEPTCON
    std::ifstream table("/proc/net/unix");
    std::set<ino_t> inodes;
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, name;
        unsigned long inode = 0;
        if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode)) continue;
        std::getline(fields >> std::ws, name);
        if (name != path || (std::stoul(flags, nullptr, 16) & kAccepting) != 0) continue;
        inodes.insert(static_cast<ino_t>(inode));
    }
    return inodes;
}

}  // namespace

pid_t SocketPeers::NewPeer() {
    const std::set<ino_t> accepted = AcceptedOn(path_);
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    std::set<ino_t> present;
    std::vector<pid_t> fresh;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (length <= 0 || std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
        if (accepted.count(static_cast<ino_t>(inode)) == 0) continue;
        present.insert(static_cast<ino_t>(inode));
        if (known_.count(static_cast<ino_t>(inode)) != 0) continue;
        // umockdev accepted it on this (its worker) thread.
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
            fresh.push_back(credentials.pid);
        }
    }
    closedir(fds);
    known_ = present;
    return fresh.size() == 1 ? fresh.front() : 0;
}

bool ProcessAlive(pid_t pid) {
    if (pid <= 0) return true;
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A killed host whose parent has not reaped it yet is a zombie.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
}

}  // namespace QelSim
