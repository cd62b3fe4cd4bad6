#include "transports/ethernet/EnetDiscovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

namespace Qel {

namespace {

const std::string kQuestion = "Discovery: Who is out there?\n";
constexpr std::size_t kAnswerSize = 1560;

bool StartsWith(std::span<const std::uint8_t> line, const std::string& key) {
    return line.size() >= key.size() && std::equal(key.begin(), key.end(), line.begin());
}

// The text after `key` up to the line feed, less the byte just before it.
std::string ValueOf(std::span<const std::uint8_t> line, std::size_t key_size) {
    if (line.size() <= key_size + 1) return {};
    return std::string(line.begin() + static_cast<std::ptrdiff_t>(key_size), line.end() - 1);
}

int HexDigit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hexadecimal number starting at `at`, cut to 8 bits; 0 when there is none.
std::uint8_t HexByteAt(std::span<const std::uint8_t> line, std::size_t at) {
    unsigned value = 0;
    for (std::size_t i = at; i < line.size() && HexDigit(line[i]) >= 0; ++i) {
        value = (value << 4 | static_cast<unsigned>(HexDigit(line[i]))) & 0xFFFF;
    }
    return static_cast<std::uint8_t>(value & 0xFF);
}

std::string DottedQuad(std::uint32_t address_be) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = address_be;
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// One datagram read in a discovery window.
struct Answer {
    std::vector<std::uint8_t> bytes;  // exactly what was received
    sockaddr_in source{};
};

// Waits until a datagram is queued on `sock` or `deadline` passes, then
// reads it. Empty once the window has passed with nothing queued; otherwise
// the read's result: its size (0 for an empty datagram), or -1 with errno.
std::optional<ssize_t> NextAnswer(int sock, std::chrono::steady_clock::time_point deadline, Answer& answer) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{sock, POLLIN, 0};
        const int ready = ::poll(&readable, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        answer.bytes.assign(kAnswerSize, 0);
        socklen_t source_size = sizeof answer.source;
        const ssize_t got = ::recvfrom(sock, answer.bytes.data(), answer.bytes.size(), 0,
                                       reinterpret_cast<sockaddr*>(&answer.source), &source_size);
        answer.bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return got;
    }
}

// The unit an answer describes, known by the address it came from.
DiscoveredUnit UnitOf(const Answer& answer) {
    DiscoveredUnit unit = ParseDiscoveryAnswer(answer.bytes);
    unit.source_address = DottedQuad(answer.source.sin_addr.s_addr);
    return unit;
}

constexpr std::chrono::milliseconds kTurnRetry{10};

// The calling thread's network namespace: the collision a turn prevents is
// one between sockets of one namespace, and a thread may have entered
// another namespace than its process's.
std::string NetworkNamespaceId() {
    struct stat entry {};
    if (::stat("/proc/thread-self/ns/net", &entry) != 0 && ::stat("/proc/self/ns/net", &entry) != 0) {
        return "unknown";
    }
    return std::to_string(static_cast<unsigned long long>(entry.st_ino));
}

std::vector<std::string> DefaultTurnFolders() {
    std::vector<std::string> folders{"/run/lock"};
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        folders.emplace_back(runtime);
    }
    return folders;
}

// Opens (creating it when missing) the lock file `name` in `folder`, for
// reading only: an flock needs no more, and another user's file can be
// locked that way. -1 with `why` set when the folder cannot take it.
int OpenLockFile(const std::string& folder, const std::string& name, std::string& why) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        why = folder + ": " + std::strerror(errno);
        return -1;
    }
    struct stat folder_status {};
    // Anyone may replace the file in a folder that anyone may write to and
    // that is not sticky, and another user's own folder is not ours to use.
    const bool usable = ::fstat(dir, &folder_status) == 0 &&
                        ((folder_status.st_mode & S_ISVTX) != 0 ||
                         (folder_status.st_uid == ::geteuid() && (folder_status.st_mode & (S_IWGRP | S_IWOTH)) == 0));
    if (!usable) {
        ::close(dir);
        why = folder + ": not a folder for a lock file";
        return -1;
    }
    constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
        fd = ::openat(dir, name.c_str(), kOpen);
        if (fd >= 0 || errno != ENOENT) break;
        fd = ::openat(dir, name.c_str(), kOpen | O_CREAT | O_EXCL, 0644);
        // Readable by every user whatever the umask, so that their programs
        // can take the same turn.
        if (fd >= 0) (void)::fchmod(fd, 0644);
        if (fd < 0 && errno != EEXIST) break;
    }
    const int open_error = errno;
    ::close(dir);
    if (fd < 0) {
        why = folder + "/" + name + ": " + std::strerror(open_error);
        return -1;
    }
    struct stat file_status {};
    if (::fstat(fd, &file_status) != 0 || !S_ISREG(file_status.st_mode)) {
        ::close(fd);
        why = folder + "/" + name + ": not a regular file";
        return -1;
    }
    return fd;
}

// Takes the turn of `name` on the first use and says when it could not be
// had; the turn lasts as long as this object.
class LazyTurn {
public:
    LazyTurn(std::string name, const PortTurnSettings& settings) : name_(std::move(name)), settings_(settings) {}
    void Take() {
        if (turn_) return;
        turn_.emplace(name_, settings_);
        if (!turn_->Held() && settings_.not_held) settings_.not_held(turn_->Reason());
    }

private:
    const std::string name_;
    const PortTurnSettings& settings_;
    std::optional<HostPortTurn> turn_;
};

}  // namespace

HostPortTurn::HostPortTurn(const std::string& port_name, const PortTurnSettings& settings) {
    const std::string name = "qel_fw_upgrade.net" + NetworkNamespaceId() + "." + port_name + ".lock";
    const std::vector<std::string> folders = settings.folders.empty() ? DefaultTurnFolders() : settings.folders;
    std::string failures;
    int fd = -1;
    for (const std::string& folder : folders) {
        std::string why;
        fd = OpenLockFile(folder, name, why);
        if (fd >= 0) {
            path_ = folder + "/" + name;
            break;
        }
        failures += (failures.empty() ? "" : "; ") + why;
    }
    if (fd < 0) {
        reason_ = "no folder takes the lock file of the turn at " + port_name + " (" + failures + ")";
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + settings.bound;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            fd_ = fd;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            reason_ = path_ + ": " + std::strerror(errno);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            reason_ = "another program held the turn at " + port_name + " (" + path_ + ") for more than " +
                      std::to_string(settings.bound.count()) + " ms";
            break;
        }
        std::this_thread::sleep_for(kTurnRetry);
    }
    ::close(fd);
}

HostPortTurn::~HostPortTurn() {
    // Closing the only descriptor of the open file releases its lock.
    if (fd_ >= 0) ::close(fd_);
}

std::string DiscoveryPortTurnName(const DiscoveryPorts& ports) {
    return "udp" + std::to_string(ports.question_from);
}

DiscoveredUnit ParseDiscoveryAnswer(std::span<const std::uint8_t> answer) {
    DiscoveredUnit unit;
    std::size_t start = 0;
    for (;;) {
        const auto begin = answer.begin() + static_cast<std::ptrdiff_t>(start);
        const auto feed = std::find(begin, answer.end(), '\n');
        if (feed == answer.end()) break;
        const auto line = answer.subspan(start, static_cast<std::size_t>(feed - begin));
        if (StartsWith(line, "SNO: ")) {
            unit.serial_number = ValueOf(line, 5);
        } else if (StartsWith(line, "MAC: ")) {
            for (std::size_t k = 0; k < unit.mac.size(); ++k) unit.mac[k] = HexByteAt(line, 5 + 3 * k);
        } else if (StartsWith(line, "ReqIP: ")) {
            unit.requested_ip = ValueOf(line, 7);
        }
        start += line.size() + 1;
    }
    return unit;
}

bool ListLocalInterfaces(std::vector<LocalInterface>& interfaces) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    interfaces.clear();
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        LocalInterface local;
        local.name = entry->ifa_name;
        local.address_be = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        local.address = DottedQuad(local.address_be);
        local.up = (entry->ifa_flags & IFF_UP) != 0;
        local.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        local.broadcast = (entry->ifa_flags & IFF_BROADCAST) != 0 && entry->ifa_broadaddr != nullptr;
        if (local.broadcast) {
            local.broadcast_be = reinterpret_cast<const sockaddr_in*>(entry->ifa_broadaddr)->sin_addr.s_addr;
        }
        interfaces.push_back(local);
    }
    freeifaddrs(list);
    return true;
}

bool BroadcastDiscovery(const std::vector<std::string>& filter, std::chrono::milliseconds wait,
                        std::vector<DiscoveredUnit>& units, DiscoveryPorts ports, const PortTurnSettings& turn) {
    std::vector<LocalInterface> interfaces;
    if (!ListLocalInterfaces(interfaces)) return false;
    units.clear();
    // Held from the first bind to the last close; a host with no interface
    // to ask takes no turn.
    LazyTurn port_turn(DiscoveryPortTurnName(ports), turn);
    for (const LocalInterface& local : interfaces) {
        if (!filter.empty() && std::find(filter.begin(), filter.end(), local.address) == filter.end()) continue;
        if (!local.up || !local.broadcast || local.loopback) continue;

        port_turn.Take();
        const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (sock < 0) continue;
        const int on = 1;
        if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
            ::close(sock);
            return false;
        }
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(ports.question_from);
        own.sin_addr.s_addr = local.address_be;
        if (::bind(sock, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
            ::close(sock);
            continue;
        }
        sockaddr_in everyone{};
        everyone.sin_family = AF_INET;
        everyone.sin_port = htons(ports.question_to);
        everyone.sin_addr.s_addr = local.broadcast_be;
        ::sendto(sock, kQuestion.data(), kQuestion.size(), 0, reinterpret_cast<const sockaddr*>(&everyone),
                 sizeof everyone);

        // Answers are read as they come during the window, then whatever is
        // still queued; later ones are lost with the socket.
        // A sender that keeps answering would otherwise keep this loop, and
        // the connect attempt that follows for every unit, going for ever.
        constexpr std::size_t kMaxAnswersPerInterface = 64;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        std::size_t answers = 0;
        while (answers < kMaxAnswersPerInterface) {
            Answer answer;
            const std::optional<ssize_t> got = NextAnswer(sock, deadline, answer);
            if (!got) break;  // the window has passed and nothing is queued
            if (*got < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                ::close(sock);
                return false;
            }
            if (*got == 0) break;
            units.push_back(UnitOf(answer));
            ++answers;
        }
        ::close(sock);
    }
    return true;
}

bool UnicastDiscovery(const std::vector<std::string>& addresses, std::chrono::milliseconds wait,
                      std::vector<DiscoveredUnit>& units, std::vector<std::string>& unanswered, DiscoveryPorts ports,
                      const PortTurnSettings& turn) {
    units.clear();
    unanswered.clear();
    // Each address once, in the order given.
    std::vector<std::uint32_t> asked;
    for (const std::string& text : addresses) {
        in_addr address{};
        if (inet_pton(AF_INET, text.c_str(), &address) != 1) continue;
        if (std::find(asked.begin(), asked.end(), address.s_addr) == asked.end()) asked.push_back(address.s_addr);
    }
    std::vector<bool> answered(asked.size(), false);
    const auto report_silent = [&] {
        for (const std::string& text : addresses) {
            in_addr address{};
            const bool valid = inet_pton(AF_INET, text.c_str(), &address) == 1;
            const auto at = std::find(asked.begin(), asked.end(), address.s_addr);
            const bool heard = valid && at != asked.end() && answered[static_cast<std::size_t>(at - asked.begin())];
            if (!heard && std::find(unanswered.begin(), unanswered.end(), text) == unanswered.end()) {
                unanswered.push_back(text);
            }
        }
    };
    if (asked.empty()) {
        report_silent();
        return true;
    }

    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        report_silent();
        return false;
    }
    // No SO_BROADCAST: a broadcast address given by mistake fails to send
    // instead of asking a whole network.
    const int on = 1;
    LazyTurn port_turn(DiscoveryPortTurnName(ports), turn);
    port_turn.Take();
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_port = htons(ports.question_from);
    own.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(sock, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
        ::close(sock);
        report_silent();
        return false;
    }
    for (const std::uint32_t address : asked) {
        sockaddr_in unit{};
        unit.sin_family = AF_INET;
        unit.sin_port = htons(ports.question_to);
        unit.sin_addr.s_addr = address;
        // An address without a route fails here at once; it stays unanswered.
        ::sendto(sock, kQuestion.data(), kQuestion.size(), 0, reinterpret_cast<const sockaddr*>(&unit), sizeof unit);
    }

    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::size_t heard = 0;
    bool ok = true;
    while (heard < asked.size()) {
        Answer answer;
        const std::optional<ssize_t> got = NextAnswer(sock, deadline, answer);
        if (!got) break;
        if (*got < 0) {
            // An unreachable address can come back as an error on the socket.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED ||
                errno == EHOSTUNREACH || errno == ENETUNREACH) {
                continue;
            }
            ok = false;
            break;
        }
        const auto at = std::find(asked.begin(), asked.end(), answer.source.sin_addr.s_addr);
        if (*got == 0 || at == asked.end()) continue;
        const auto index = static_cast<std::size_t>(at - asked.begin());
        if (answered[index]) continue;
        units.push_back(UnitOf(answer));
        answered[index] = true;
        ++heard;
    }
    ::close(sock);
    report_silent();
    return ok;
}

}  // namespace Qel
