#include "sim/usb/SocketPeers.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace QelSim {

pid_t SocketPeers::NewPeer() {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    std::set<ino_t> present;
    std::vector<pid_t> fresh;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
        struct stat info {};
        if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_un address{};
        socklen_t length = sizeof address;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
            address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path)) {
            continue;
        }
        const std::string bound(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
        if (bound != path_) continue;
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening) continue;
        present.insert(info.st_ino);
        if (known_.count(info.st_ino) != 0) continue;
        ucred credentials{};
        size = sizeof credentials;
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
