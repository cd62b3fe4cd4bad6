// qel_bench_connection_floor: the floor under any connection that streams a
// firmware image over TCP: what one window of the upgrade costs when nothing
// but the protocol is done. A host thread in one network namespace streams
// windows of 64 data reports (64 bytes each, the upgrade channel's data
// register, as the library frames them) followed by the status and
// free-space reads that end a window, with one send, one poll and one recv
// per window; a peer thread in the other namespace answers each report as a
// device does (an acknowledge per block, the two reads' answers), in one
// send per window, with no allocation per frame.
//
//   qel_bench_connection_floor --host-ns NS --device-ns NS --address A [--mib N] [--handoff]
//   qel_bench_connection_floor --host-ns NS --address A --against-sim [--mib N]
//
// --handoff adds what a connection with a worker of its own adds at the
// least: the window is made on one thread and handed to an I/O thread, whose
// answers are handed back (two condition-variable hand-offs per window).
// --against-sim puts a simulated system (qel_sim --net A, an instant flash
// with room for the image: --phase-ms 0 --erase-ms 0 --program-rate 0
// --image-size at least N MiB) in the peer's place, so that its own cost
// shows against the floor's; the peer's figures then come from the caller
// (the simulated system's CPU, /proc).
//
// Prints the rate (image MB/s), CPU seconds per MiB of the host's threads
// and of the peer's, and the host's context switches per MiB, read with
// getrusage(RUSAGE_THREAD) on each thread; the last line is those figures as
// key=value for scripts. Needs root (it enters the namespaces, which
// bench/bench_network.sh makes); sends nothing outside them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cxxopts.hpp>

#include "messaging/IOReport.h"
#include "sim/Frame.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kUpgradeReportType = 0x20;
constexpr std::size_t kBlock = 64;
constexpr std::size_t kBlocksPerWindow = 64;
constexpr std::size_t kWindowData = kBlock * kBlocksPerWindow;  // 4096 bytes of the image
constexpr std::uint16_t kPeerPort = 28250;
constexpr std::uint16_t kReportPort = 28244;  // a simulated system's

struct Usage {
    double cpu_seconds = 0;
    long context_switches = 0;

    static Usage OfThisThread() {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return {seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_nvcsw + usage.ru_nivcsw};
    }
    Usage operator-(const Usage& before) const {
        return {cpu_seconds - before.cpu_seconds, context_switches - before.context_switches};
    }
    Usage operator+(const Usage& other) const {
        return {cpu_seconds + other.cpu_seconds, context_switches + other.context_switches};
    }
};

void EnterNamespace(const std::string& name) {
    const std::string path = "/var/run/netns/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
        throw std::runtime_error("cannot enter the network namespace " + name + ": " + std::strerror(errno));
    ::close(fd);
}

sockaddr_in Address(const std::string& text, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1)
        throw std::runtime_error("not an IPv4 address: " + text);
    return address;
}

bool SendAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The host's side of a window: the reports' wire bytes, rebuilt for every
// window from the image's next 4096 bytes.
class Window {
public:
    Window() {
        Qel::HostReport data(kUpgradeReportType, Qel::HostReport::Write, 1);
        data.SetPayload(std::vector<std::uint8_t>(kBlock, 0));
        const std::vector<std::uint8_t>& frame = data.Serialize();
        std::copy_n(frame.begin(), kHeader, header_.begin());
        frame_size_ = frame.size();
        Qel::HostReport status(kUpgradeReportType, Qel::HostReport::Read, 0);
        status.LEN = 4;
        Qel::HostReport space(kUpgradeReportType, Qel::HostReport::Read, 1);
        space.LEN = 2;
        for (const Qel::HostReport* read : {&status, &space})
            reads_.insert(reads_.end(), read->Serialize().begin(), read->Serialize().end());
        bytes_.resize(frame_size_ * kBlocksPerWindow + reads_.size());
        std::copy(reads_.begin(), reads_.end(), bytes_.end() - static_cast<std::ptrdiff_t>(reads_.size()));
    }

    // Frames the next window around `data` (4096 bytes); the same bytes the
    // library's HostReport serializes, without its allocations.
    const std::vector<std::uint8_t>& Build(const std::uint8_t* data) {
        std::uint8_t* out = bytes_.data();
        for (std::size_t block = 0; block < kBlocksPerWindow; ++block, out += frame_size_) {
            std::memcpy(out, header_.data(), kHeader);
            std::memcpy(out + kHeader, data + block * kBlock, kBlock);
            const std::uint16_t crc = Qel::Crc16::Compute(std::span<const std::uint8_t>(out, kHeader + kBlock));
            out[kHeader + kBlock] = static_cast<std::uint8_t>(crc & 0xFF);
            out[kHeader + kBlock + 1] = static_cast<std::uint8_t>(crc >> 8);
        }
        return bytes_;
    }

    // The same block through HostReport itself: the framing is the library's.
    bool MatchesTheLibrary(const std::uint8_t* data) {
        Build(data);
        Qel::HostReport report(kUpgradeReportType, Qel::HostReport::Write, 1);
        report.SetPayload(std::vector<std::uint8_t>(data, data + kBlock));
        return std::equal(report.Serialize().begin(), report.Serialize().end(), bytes_.begin());
    }

private:
    static constexpr std::size_t kHeader = 7;
    std::array<std::uint8_t, kHeader> header_{};
    std::size_t frame_size_ = 0;
    std::vector<std::uint8_t> reads_;
    std::vector<std::uint8_t> bytes_;
};

// The device's answers to one window, as bytes: an acknowledge per block,
// then the status (programming, nothing wrong) and 4096 bytes free.
std::vector<std::uint8_t> WindowAnswers() {
    QelSim::DeviceFrame ack;
    ack.id = QelSim::kIdAcknowledge;
    ack.hdr = QelSim::kHdrAcknowledge;
    ack.context = 1;
    ack.addr = 1;
    const std::vector<std::uint8_t> one_ack = QelSim::EncodeDeviceFrame(ack);
    std::vector<std::uint8_t> answers;
    for (std::size_t i = 0; i < kBlocksPerWindow; ++i) answers.insert(answers.end(), one_ack.begin(), one_ack.end());
    QelSim::DeviceFrame status;
    status.id = QelSim::kIdData;
    status.hdr = QelSim::kHdrAcknowledge;
    status.context = 1;
    status.addr = 0;
    status.payload = {0, 0, 0x1F, 0};
    QelSim::DeviceFrame space = status;
    space.addr = 1;
    space.payload = {0x00, 0x10};
    for (const QelSim::DeviceFrame* frame : {&status, &space}) {
        const std::vector<std::uint8_t> bytes = QelSim::EncodeDeviceFrame(*frame);
        answers.insert(answers.end(), bytes.begin(), bytes.end());
    }
    return answers;
}

// The device: accepts one connection (within 10 s) and answers windows
// until the host closes it. Each report is cut out by its header and checked
// by its CRC; the answers of a window (the acknowledges and the two reads')
// go out in one send when the window's last report, the free-space read, is
// in.
class Peer {
public:
    Peer(const std::string& ns, const sockaddr_in& address) {
        EnterNamespace(ns);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            throw std::runtime_error(std::string("peer: cannot listen: ") + std::strerror(errno));
    }
    ~Peer() { ::close(listener_); }

    // Serves one connection; the thread's use while it did.
    Usage Serve(std::uint64_t& windows, bool& ok) {
        const Usage before = Usage::OfThisThread();
        // A host that failed before it connected does not hold the peer.
        pollfd p{listener_, POLLIN, 0};
        ok = false;
        if (poll(&p, 1, 10000) <= 0) return {};
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return {};
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::vector<std::uint8_t> answers = WindowAnswers();
        std::vector<std::uint8_t> in(256 * 1024);
        std::size_t have = 0;
        ok = true;
        for (;;) {
            const ssize_t n = ::recv(fd, in.data() + have, in.size() - have, 0);
            if (n <= 0) break;
            have += static_cast<std::size_t>(n);
            std::size_t at = 0;
            while (have - at >= QelSim::kHostHeaderSize) {
                const std::span<const std::uint8_t> rest(in.data() + at, have - at);
                const std::size_t size = QelSim::HostFrameSize(rest.first<QelSim::kHostHeaderSize>());
                if (rest.size() < size) break;
                const std::uint16_t crc = static_cast<std::uint16_t>(rest[size - 2] | rest[size - 1] << 8);
                if (crc != QelSim::Crc16(rest.first(size - 2))) ok = false;
                // The free-space read ends the window.
                if ((rest[1] & QelSim::kReadFlag) != 0 && rest[5] == 1) {
                    if (!SendAll(fd, answers.data(), answers.size())) ok = false;
                    ++windows;
                }
                at += size;
            }
            std::memmove(in.data(), in.data() + at, have - at);
            have -= at;
        }
        ::close(fd);
        return Usage::OfThisThread() - before;
    }

private:
    int listener_ = -1;
};

// Whether `answers` are a window's: 66 device reports, each with a good CRC
// and the acknowledge bit, the acknowledges without payload.
bool AreWindowAnswers(std::span<const std::uint8_t> answers) {
    std::size_t reports = 0;
    while (!answers.empty()) {
        std::size_t size = 0;
        const std::optional<QelSim::DeviceFrame> frame = QelSim::DecodeDeviceFrame(answers, &size);
        if (!frame || (frame->hdr & QelSim::kHdrAcknowledge) == 0) return false;
        if (reports < kBlocksPerWindow && !frame->payload.empty()) return false;
        answers = answers.subspan(size);
        ++reports;
    }
    return reports == kBlocksPerWindow + 2;
}

// The host's connection: one send, one poll and one recv per window, for as
// long as the answers come whole (a recv that returns part of them is
// followed by another poll and recv, counted). Against this program's peer
// the answers must be exactly the expected bytes; against a simulated
// system (qel_sim, port 28244) each window's must be a window's answers,
// and the run starts with the upgrade command.
class HostLink {
public:
    HostLink(const std::string& ns, const sockaddr_in& address, bool simulated_system)
        : simulated_system_(simulated_system), expected_(WindowAnswers()), in_(expected_.size()) {
        EnterNamespace(ns);
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(std::string("cannot connect: ") + std::strerror(errno));
        if (simulated_system_ && !StartUpgrade()) throw std::runtime_error("the simulated system refused the upgrade");
    }
    ~HostLink() { ::close(fd_); }

    // False when the connection failed or the answers were not a device's.
    bool Exchange(const std::vector<std::uint8_t>& window) {
        if (!SendAll(fd_, window.data(), window.size()) || !Receive(in_.size())) return false;
        if (simulated_system_) return AreWindowAnswers(in_);
        return std::memcmp(in_.data(), expected_.data(), in_.size()) == 0;
    }
    std::uint64_t Recvs() const { return recvs_; }

private:
    bool Receive(std::size_t count) {
        std::size_t have = 0;
        while (have < count) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            const ssize_t n = ::recv(fd_, in_.data() + have, count - have, 0);
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
            ++recvs_;
        }
        return true;
    }

    // Clear, then Upgrade: an instant controller programs from then on.
    bool StartUpgrade() {
        std::vector<std::uint8_t> commands;
        for (const std::uint8_t command : {std::uint8_t{3}, std::uint8_t{0}}) {
            Qel::HostReport report(kUpgradeReportType, Qel::HostReport::Write, 0);
            report.SetPayload({command});
            commands.insert(commands.end(), report.Serialize().begin(), report.Serialize().end());
        }
        constexpr std::size_t kTwoAcknowledges = 18;
        if (!SendAll(fd_, commands.data(), commands.size()) || !Receive(kTwoAcknowledges)) return false;
        recvs_ = 0;
        return (in_[1] & QelSim::kHdrAcknowledge) != 0 && (in_[10] & QelSim::kHdrAcknowledge) != 0;
    }

    bool simulated_system_;
    int fd_ = -1;
    const std::vector<std::uint8_t> expected_;
    std::vector<std::uint8_t> in_;
    std::uint64_t recvs_ = 0;
};

struct Result {
    bool ok = false;
    double seconds = 0;
    Usage host;
    Usage peer;
    std::uint64_t recvs = 0;
};

// One MiB of image, streamed again and again: a pattern, so that the CRCs vary.
std::vector<std::uint8_t> Image() {
    std::vector<std::uint8_t> image(1024 * 1024);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    return image;
}

// Streams `windows` windows from a host thread in `host_ns` to a peer thread
// of this program in `device_ns`, or, without `device_ns`, to a simulated
// system already serving at `address`.
Result Run(const std::string& host_ns, const std::optional<std::string>& device_ns, const sockaddr_in& address,
           std::uint64_t windows, bool handoff) {
    Result result;
    const std::vector<std::uint8_t> image = Image();
    const std::size_t windows_in_image = image.size() / kWindowData;

    // The peer says when it listens, or why it cannot.
    std::promise<std::string> listening;
    std::future<std::string> peer_started = listening.get_future();
    std::uint64_t peer_windows = windows;
    bool peer_ok = true;
    std::thread peer_thread;
    if (device_ns) {
        peer_thread = std::thread([&] {
            std::optional<Peer> peer;
            try {
                peer.emplace(*device_ns, address);
            } catch (const std::exception& e) {
                listening.set_value(e.what());
                return;
            }
            peer_windows = 0;
            listening.set_value("");
            result.peer = peer->Serve(peer_windows, peer_ok);
        });
        if (const std::string peer_error = peer_started.get(); !peer_error.empty()) {
            peer_thread.join();
            throw std::runtime_error(peer_error);
        }
    }

    std::string host_error;
    std::thread host_thread([&] {
        try {
            HostLink link(host_ns, address, !device_ns);
            Window window;
            if (!window.MatchesTheLibrary(image.data()))
                throw std::runtime_error("the window is not framed as the library frames it");
            const Usage before = Usage::OfThisThread();
            const auto start = Clock::now();
            bool ok = true;
            if (!handoff) {
                for (std::uint64_t w = 0; w < windows && ok; ++w)
                    ok = link.Exchange(window.Build(image.data() + (w % windows_in_image) * kWindowData));
                result.host = Usage::OfThisThread() - before;
            } else {
                // The window is made here and handed to the I/O thread, whose
                // outcome is handed back: two hand-offs per window.
                std::mutex mutex;
                std::condition_variable changed;
                const std::vector<std::uint8_t>* pending = nullptr;  // guarded by mutex
                bool answered = false;                               // guarded by mutex
                bool answer_ok = true;                               // guarded by mutex
                bool stop = false;                                   // guarded by mutex
                Usage io_usage;
                std::thread io([&] {
                    const Usage io_before = Usage::OfThisThread();
                    std::unique_lock lock(mutex);
                    for (;;) {
                        changed.wait(lock, [&] { return pending != nullptr || stop; });
                        if (stop) break;
                        const std::vector<std::uint8_t>* bytes = std::exchange(pending, nullptr);
                        lock.unlock();
                        const bool exchanged = link.Exchange(*bytes);
                        lock.lock();
                        answer_ok = exchanged;
                        answered = true;
                        changed.notify_all();
                    }
                    io_usage = Usage::OfThisThread() - io_before;
                });
                for (std::uint64_t w = 0; w < windows && ok; ++w) {
                    const std::vector<std::uint8_t>& bytes =
                        window.Build(image.data() + (w % windows_in_image) * kWindowData);
                    std::unique_lock lock(mutex);
                    pending = &bytes;
                    answered = false;
                    changed.notify_all();
                    changed.wait(lock, [&] { return answered; });
                    ok = answer_ok;
                }
                {
                    std::lock_guard lock(mutex);
                    stop = true;
                }
                changed.notify_all();
                io.join();
                result.host = (Usage::OfThisThread() - before) + io_usage;
            }
            result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            result.recvs = link.Recvs();
            result.ok = ok;
        } catch (const std::exception& e) {
            host_error = e.what();
        }
    });
    host_thread.join();
    // The host's link is closed: the peer's recv ends.
    if (peer_thread.joinable()) peer_thread.join();
    if (!host_error.empty()) throw std::runtime_error(host_error);
    result.ok = result.ok && peer_ok && peer_windows == windows;
    return result;
}

}  // namespace

int main(int argc, char* argv[]) {
    cxxopts::Options options("qel_bench_connection_floor", "the floor loop of a connection streaming an image");
    options.add_options()("host-ns", "Network namespace of the host", cxxopts::value<std::string>())(
        "device-ns", "Network namespace of the device", cxxopts::value<std::string>())(
        "address", "The device's address (TCP port 28250)", cxxopts::value<std::string>())(
        "mib", "MiB of image data to stream", cxxopts::value<unsigned>()->default_value("128"))(
        "handoff", "Two condition-variable hand-offs per window")(
        "against-sim",
        "Stream to the simulated system serving at the address (qel_sim --net with an instant "
        "flash and room for the image) instead of this program's peer")("h,help", "Print help");
    try {
        const auto parsed = options.parse(argc, argv);
        const bool against_sim = parsed.count("against-sim") != 0;
        if (parsed.count("help") || !parsed.count("host-ns") || !parsed.count("address") ||
            parsed.count("device-ns") == static_cast<std::size_t>(against_sim)) {
            std::printf("%s", options.help().c_str());
            return parsed.count("help") ? 0 : 2;
        }
        const unsigned mib = parsed["mib"].as<unsigned>();
        const bool handoff = parsed.count("handoff") != 0;
        const std::uint64_t windows = static_cast<std::uint64_t>(mib) * (1024 * 1024 / kWindowData);
        std::optional<std::string> device_ns;
        if (!against_sim) device_ns = parsed["device-ns"].as<std::string>();
        const Result r =
            Run(parsed["host-ns"].as<std::string>(), device_ns,
                Address(parsed["address"].as<std::string>(), against_sim ? kReportPort : kPeerPort), windows, handoff);
        if (!r.ok) {
            std::fprintf(stderr, "qel_bench_connection_floor: the exchange failed\n");
            return 1;
        }
        const double rate = static_cast<double>(windows * kWindowData) / r.seconds / 1e6;
        std::printf(
            "%s: %u MiB in %.2f s, %.1f MB/s; host %.4f s/MiB, %.0f context switches/MiB; peer %.4f s/MiB; "
            "%.2f recv per window\n",
            against_sim ? "floor against the simulated system"
            : handoff   ? "floor with two hand-offs"
                        : "floor",
            mib, r.seconds, rate, r.host.cpu_seconds / mib, static_cast<double>(r.host.context_switches) / mib,
            r.peer.cpu_seconds / mib, static_cast<double>(r.recvs) / static_cast<double>(windows));
        std::printf("mb_per_s=%.3f host_s_per_mib=%.5f peer_s_per_mib=%.5f switches_per_mib=%.1f\n", rate,
                    r.host.cpu_seconds / mib, r.peer.cpu_seconds / mib,
                    static_cast<double>(r.host.context_switches) / mib);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qel_bench_connection_floor: %s\n", e.what());
        return 1;
    }
}
