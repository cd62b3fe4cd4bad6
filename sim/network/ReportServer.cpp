#include "sim/network/ReportServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sim/PacedLink.h"

namespace QelSim {

namespace {
constexpr std::chrono::milliseconds kPoll{100};

// A host that stops reading must not hold the worker (and so Stop) for ever.
void SetSendTimeout(int fd) {
    const timeval bound{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
}
}  // namespace

ReportServer::ReportServer(const NetworkOptions& options, Consumer consumer, Pacing pacing)
    : options_(options), consumer_(std::move(consumer)), pacing_(pacing) {}

ReportServer::~ReportServer() {
    Stop();
}

bool ReportServer::Start(std::string& error) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        error = std::string("report socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.report_port);
    if (inet_pton(AF_INET, options_.address.c_str(), &address.sin_addr) != 1) {
        error = "not an IPv4 address: " + options_.address;
    } else if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
               ::listen(listener_, 4) != 0) {
        error = "report port " + options_.address + ":" + std::to_string(options_.report_port) + ": " +
                std::strerror(errno);
    } else {
        worker_ = std::thread([this] { Run(); });
        return true;
    }
    ::close(listener_);
    listener_ = -1;
    return false;
}

void ReportServer::Stop() {
    stop_.Set();
    if (worker_.joinable()) worker_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

bool ReportServer::SendInterrupt(const std::vector<std::uint8_t>& report) {
    std::lock_guard lock(mutex_);
    if (back_channel_ < 0) return false;
    return WriteAll(back_channel_, report);
}

void ReportServer::Run() {
    while (!stop_.IsSet()) {
        if (!(stop_.WaitFor(listener_, POLLIN, kPoll) & POLLIN)) continue;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int connection = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
        if (connection < 0) continue;
        ++connections_;
        const int on = 1;
        setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SetSendTimeout(connection);
        Serve(connection, peer);
        ::close(connection);
    }
}

int ReportServer::ConnectBack(const sockaddr_in& peer, int connection) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // From the address the host reached, as a unit with one address does:
    // systems sharing an interface (several addresses) each come from their own.
    sockaddr_in own{};
    socklen_t own_size = sizeof own;
    if (::getsockname(connection, reinterpret_cast<sockaddr*>(&own), &own_size) == 0) {
        own.sin_port = 0;
        ::bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own);
    }
    sockaddr_in host = peer;
    host.sin_port = htons(options_.back_channel_port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    const short ready = stop_.WaitFor(fd, POLLOUT, options_.back_channel_timeout);
    int error = 0;
    socklen_t size = sizeof error;
    if (!(ready & POLLOUT) || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        ::close(fd);
        return -1;
    }
    // Writes on the back channel block like those on the report connection.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SetSendTimeout(fd);
    return fd;
}

bool ReportServer::WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

void ReportServer::CloseBackChannel() {
    std::lock_guard lock(mutex_);
    if (back_channel_ >= 0) ::close(back_channel_);
    back_channel_ = -1;
}

void ReportServer::Serve(int connection, const sockaddr_in& peer) {
    if (options_.back_channel) {
        const int back = ConnectBack(peer, connection);
        if (back >= 0) {
            ++back_channels_;
            std::lock_guard lock(mutex_);
            back_channel_ = back;
            if (!options_.interrupt_after_connect.empty()) WriteAll(back_channel_, options_.interrupt_after_connect);
        }
    }
    connected_ = true;
    using Clock = std::chrono::steady_clock;
    PacedLink link(pacing_, [this](Clock::time_point at, std::span<const std::uint8_t> bytes,
                                   std::vector<PacedLink::Answer>& answers) {
        Clock::time_point sent = at;
        for (NetReply& reply : consumer_(bytes)) {
            sent += reply.delay;
            answers.push_back({sent, std::move(reply.bytes)});
        }
    });
    // Room for a whole window of blocks and the reads behind it, so that one
    // read takes what the host wrote together and one write answers it.
    std::vector<std::uint8_t> buffer(64 * 1024);
    std::vector<PacedLink::Answer> due;
    std::vector<std::uint8_t> outgoing;
    for (;;) {
        const std::optional<Clock::time_point> next = link.NextDue();
        const Clock::duration wait =
            next ? std::clamp<Clock::duration>(*next - Clock::now(), Clock::duration::zero(), kPoll) : kPoll;
        const short ready = stop_.WaitFor(reading_ ? connection : -1, POLLIN, wait);
        // Nothing to read: a timeout, or the stop (looked at only then,
        // which saves a system call per window).
        if (ready == 0 && stop_.IsSet()) break;
        if (ready & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::recv(connection, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) break;  // the host closed the connection
            if (got > 0) {
                bytes_received_ += static_cast<std::uint64_t>(got);
                link.FromHost(Clock::now(),
                              std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
            }
        }
        // Answers due at once leave together, in one write: a device
        // answering a window of blocks does not hand each to the stack alone.
        // The bytes on the stream are the same.
        due.clear();
        link.ToHost(Clock::now(), due);
        if (due.empty()) continue;
        if (due.size() == 1) {
            if (!WriteAll(connection, due.front().bytes)) break;
            continue;
        }
        outgoing.clear();
        for (const PacedLink::Answer& answer : due)
            outgoing.insert(outgoing.end(), answer.bytes.begin(), answer.bytes.end());
        if (!WriteAll(connection, outgoing)) break;
    }
    connected_ = false;
    CloseBackChannel();
}

}  // namespace QelSim
