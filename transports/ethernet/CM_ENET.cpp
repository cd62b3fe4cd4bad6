#include "transports/ethernet/CM_ENET.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/NamedList.h"
#include "records/SystemProbe.h"
#include "transports/ethernet/TftpTransfer.h"

namespace Qel {

namespace {

constexpr std::chrono::milliseconds kSendSlice{10};
constexpr std::chrono::milliseconds kReceivePeriod{25};
constexpr std::chrono::milliseconds kInterruptPeriod{250};
// A window of block answers arrives together: take it in one read.
constexpr std::size_t kReceiveChunk = 4096;
constexpr std::size_t kInterruptChunk = 64;

void CloseSocket(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits for `events` on `fd`; the revents, 0 on timeout.
short WaitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    int ready = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready >= 0 || errno != EINTR) break;
    }
    return ready > 0 ? p.revents : 0;
}

// Waits for `events` on `fd` or for `wake` to become readable, whichever
// comes first; the revents of `fd`, 0 on timeout or wake-up. A negative fd
// only waits for the wake-up.
short WaitOrWake(int fd, short events, int wake, std::chrono::milliseconds timeout) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int ready = ::poll(p, 2, static_cast<int>(timeout.count()));
    return ready > 0 ? p[0].revents : 0;
}

// The address to connect to for `port`, "serial number[:address]". Units
// with the same serial number (cloned serials, or none at all) are told apart
// only by their address, so a string that names one is held to it: the unit
// there must carry the serial number, and no other unit will do. Without an
// address part the last unit carrying the serial number wins. A suffix "-N"
// that tells equal port names apart is not part of the address.
bool FindUnitAddress(const std::vector<DiscoveredUnit>& units, const std::string& port, in_addr& address) {
    const std::size_t colon = port.find(':');
    const std::string serial = port.substr(0, colon);
    std::string wanted;
    if (colon != std::string::npos) {
        wanted = port.substr(colon + 1);
        wanted = wanted.substr(0, wanted.find('-'));
    }
    bool found = false;
    for (const DiscoveredUnit& unit : units) {
        if (unit.serial_number != serial) continue;
        if (!wanted.empty() && unit.source_address != wanted) continue;
        if (inet_pton(AF_INET, unit.source_address.c_str(), &address) == 1) found = true;
    }
    return found;
}

// The back-channel port takes one listening socket: managers connecting side
// by side (one per system of a scan) take turns from its bind to its accept,
// so that each finds the port free and its unit's connection in its own
// queue. Process-wide.
std::mutex& BackChannelPortTurn() {
    static std::mutex turn;
    return turn;
}

// Holds `deadline` at now + `budget` for its lifetime (one discovery).
class ConnectDeadline {
public:
    ConnectDeadline(std::optional<std::chrono::steady_clock::time_point>& deadline, std::chrono::milliseconds budget)
        : deadline_(deadline) {
        deadline_ = std::chrono::steady_clock::now() + budget;
    }
    ~ConnectDeadline() { deadline_.reset(); }
    ConnectDeadline(const ConnectDeadline&) = delete;
    ConnectDeadline& operator=(const ConnectDeadline&) = delete;

private:
    std::optional<std::chrono::steady_clock::time_point>& deadline_;
};

}  // namespace

// The link: one TCP stream for the reports, gathered writes, and the
// back-channel socket as the interrupt channel.
struct CM_ENET::Impl final : ITransportLink {
    Impl(const EnetTimings& t, TransferWorker::Raise raise)
        : timings(t), transfers(std::move(raise), true), tftp(transfers, device_address, t.tftp_timeout) {}

    const EnetTimings timings;
    NamedList<std::string> interface_filter;  // controlling thread
    // Set while Discover probes its units: Connect makes no attempt after it
    // and waits no longer than up to it. Controlling thread.
    std::optional<std::chrono::steady_clock::time_point> connect_deadline;
    std::vector<DiscoveredUnit> units;  // controlling thread

    // Sockets: opened by Connect, closed by Disconnect after the joins.
    int data_socket = -1;
    int interrupt_socket = -1;
    int closing = -1;              // eventfd, readable once the connection closes
    sockaddr_in device_address{};  // written by Connect before the threads start

    // Bytes of reports whose send outlived its timeout: like a pending
    // overlapped send they still go out, ahead of the next report, so the
    // device never sees a report cut short. Sender thread only.
    std::vector<std::uint8_t> unsent;
    // The sender's gathered write: the pieces and where each report ends in
    // the batch's bytes, and each report's outcome. Sender thread only.
    std::vector<iovec> pieces;
    std::vector<std::size_t> ends;
    std::vector<WriteOutcome> outcomes;
    // The device closed the stream: nothing more can arrive. Receiver only.
    bool peer_gone = false;

    // Memory transfers, carried out by TFTP on the engine's worker thread.
    TransferWorker transfers;
    TftpTransfer tftp;

    void WriteBatch(std::span<const MessagePtr> messages, std::chrono::milliseconds timeout,
                    const Settle& settle) override;
    // This transport shows a failed send only in the message status.
    bool RaisesSendFailed() const override { return false; }
    void BeginReceiving() override { peer_gone = false; }
    void Receive(ITransportSink& sink) override;
    const char* InterruptThreadName() const override { return "InterruptListener"; }
    bool ReceiveInterrupt(ITransportSink& sink) override;
    void Wake() override {
        const std::uint64_t one = 1;
        (void)!::write(closing, &one, sizeof one);
    }
    void Close() override {
        CloseSocket(data_socket);
        CloseSocket(interrupt_socket);
        CloseSocket(closing);
        unsent.clear();
    }
};

CM_ENET::CM_ENET(const EnetTimings& timings)
    : CM_Common("CM_ETH", timings),
      impl_(std::make_unique<Impl>(timings, [this](int event, int param) { RaiseEvent(event, param); })) {
    SetMemoryTransfer(impl_->tftp);
}

CM_ENET::~CM_ENET() {
    Disconnect();
}

const std::vector<DiscoveredUnit>& CM_ENET::DiscoveredUnits() const {
    return impl_->units;
}

bool CM_ENET::HasInterruptSocket() const {
    return impl_->interrupt_socket >= 0;
}

void CM_ENET::UseDiscoveredUnits(const std::vector<DiscoveredUnit>& units) {
    if (open_) return;
    impl_->units = units;
}

std::vector<QELSystem> CM_ENET::Discover(const NamedList<std::string>& filter) {
    if (open_) return {};
    impl_->interface_filter = filter;
    const ConnectDeadline bound(impl_->connect_deadline, impl_->timings.scan_budget);
    if (!BroadcastDiscovery(impl_->interface_filter.Items(), impl_->timings.discovery_wait, impl_->units)) {
        return {};
    }
    std::vector<ProbeCandidate> candidates;
    for (const DiscoveredUnit& unit : impl_->units) {
        const std::string port = unit.serial_number + ":" + unit.source_address;
        candidates.push_back({port, port, {}});
    }
    return ProbeSystems(*this, candidates, IdentityQuery());
}

void CM_ENET::Connect(const std::string& port) {
    if (open_) return;
    Impl& d = *impl_;
    if (d.units.empty()) {
        BroadcastDiscovery(d.interface_filter.Items(), d.timings.discovery_wait, d.units);
    }

    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(kReportPort);
    // Linux would take 0.0.0.0 for this host itself; an unknown unit simply
    // cannot be reached.
    if (!FindUnitAddress(d.units, port, device.sin_addr)) return;

    // Within a discovery every wait is cut to what is left of its budget.
    std::chrono::milliseconds connect_wait = d.timings.connect_wait;
    std::chrono::milliseconds back_channel_wait = d.timings.back_channel_wait;
    if (d.connect_deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d.connect_deadline -
                                                                                std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) return;
        connect_wait = std::min(connect_wait, left);
        back_channel_wait = std::min(back_channel_wait, left);
    }

    std::unique_lock<std::mutex> port_turn(BackChannelPortTurn());
    int data = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    auto fail = [&] {
        CloseSocket(data);
        CloseSocket(listener);
    };
    if (data < 0 || listener < 0) return fail();

    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kBackChannelPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        return fail();
    }
    if (!SetNonBlocking(data) || !SetNonBlocking(listener)) return fail();
    setsockopt(data, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::listen(listener, SOMAXCONN) != 0) return fail();

    if (::connect(data, reinterpret_cast<const sockaddr*>(&device), sizeof device) != 0) {
        if (errno != EINPROGRESS) return fail();
        // Writable means connected only when no error is pending.
        int error = 0;
        socklen_t size = sizeof error;
        if (!(WaitFor(data, POLLOUT, connect_wait) & POLLOUT) ||
            getsockopt(data, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            return fail();
        }
    }

    // A device that does not connect back still gives a usable connection,
    // only without interrupts.
    // Only the unit being connected may become its interrupt channel: a
    // unit whose own connect gave up waiting may still connect back late.
    d.interrupt_socket = -1;
    const auto accept_until = std::chrono::steady_clock::now() + back_channel_wait;
    while (d.interrupt_socket < 0) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(accept_until - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero() || !(WaitFor(listener, POLLIN, left) & POLLIN)) break;
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int accepted =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        if (size == sizeof peer && peer.sin_family == AF_INET && peer.sin_addr.s_addr == device.sin_addr.s_addr) {
            d.interrupt_socket = accepted;
        } else {
            ::close(accepted);
        }
    }
    CloseSocket(listener);
    port_turn.unlock();

    // Readable once the connection closes: the receiving threads wait on it
    // beside their sockets, so that closing never waits out their periods.
    d.closing = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d.closing < 0) {
        CloseSocket(d.interrupt_socket);
        return fail();
    }
    d.data_socket = data;
    d.device_address = device;
    d.unsent.clear();
    StartConnection(d);
}

// The Linux form of the overlapped send, for every queued report in one
// gathered write: write what the socket takes, wait for writability in 10 ms
// slices, and give up on a report at its deadline with the rest of its bytes
// still owed to the stream, ahead of the next report.
void CM_ENET::Impl::WriteBatch(std::span<const MessagePtr> messages, std::chrono::milliseconds timeout,
                               const Settle& settle) {
    const int socket = data_socket;
    pieces.clear();
    ends.clear();
    outcomes.assign(messages.size(), WriteOutcome::Written);
    std::size_t total = 0;
    if (!unsent.empty()) {
        pieces.push_back({unsent.data(), unsent.size()});
        total = unsent.size();
    }
    for (const MessagePtr& message : messages) {
        const std::vector<std::uint8_t>& bytes = message->Request().Serialize();
        pieces.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
        total += bytes.size();
        ends.push_back(total);
    }
    std::size_t done = 0;   // bytes of the batch gone out (or dropped)
    std::size_t piece = 0;  // first piece not wholly gone
    std::size_t head = 0;   // first report without an outcome
    auto deadline = Clock::now() + timeout;
    auto conclude = [&](WriteOutcome outcome) {
        outcomes[head++] = outcome;
        deadline = Clock::now() + timeout;
    };
    auto advance = [&](std::size_t bytes) {
        done += bytes;
        while (bytes > 0 && piece < pieces.size()) {
            const std::size_t take = std::min(bytes, pieces[piece].iov_len);
            pieces[piece].iov_base = static_cast<std::uint8_t*>(pieces[piece].iov_base) + take;
            pieces[piece].iov_len -= take;
            bytes -= take;
            if (pieces[piece].iov_len == 0) ++piece;
        }
    };
    // Until every report is written, or one is not: the engine settles
    // that one before the rest are tried.
    bool stopped = false;
    while (head < messages.size() && !stopped) {
        msghdr header{};
        header.msg_iov = pieces.data() + piece;
        header.msg_iovlen = std::min<std::size_t>(pieces.size() - piece, IOV_MAX);
        const ssize_t n = ::sendmsg(socket, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            advance(static_cast<std::size_t>(n));
            while (head < messages.size() && ends[head] <= done) conclude(WriteOutcome::Written);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // The connection is broken: this report and what was owed
            // are dropped.
            advance(ends[head] - done);
            conclude(WriteOutcome::Failed);
            stopped = true;
            continue;
        }
        if (Clock::now() > deadline) {
            conclude(WriteOutcome::FailedAfterTimeout);
            stopped = true;
            continue;
        }
        WaitFor(socket, POLLOUT, kSendSlice);
    }
    // What a timed-out report left unwritten is still owed to the stream,
    // ahead of the next report; the reports after it go out in a later batch.
    std::size_t owed = ends[head - 1] - done;
    std::vector<std::uint8_t> rest;
    rest.reserve(owed);
    for (std::size_t i = piece; i < pieces.size() && owed > 0; ++i) {
        const auto* begin = static_cast<const std::uint8_t*>(pieces[i].iov_base);
        const std::size_t take = std::min(owed, pieces[i].iov_len);
        rest.insert(rest.end(), begin, begin + take);
        owed -= take;
    }
    unsent = std::move(rest);
    // Statuses, listing and events only now: the whole batch went out in as
    // few system calls as the socket allowed.
    for (std::size_t i = 0; i < head; ++i) settle(outcomes[i]);
}

void CM_ENET::Impl::Receive(ITransportSink& sink) {
    if (peer_gone) {
        // Nothing more can arrive; keep the period without spinning.
        WaitOrWake(-1, 0, closing, kReceivePeriod);
        return;
    }
    if (!(WaitOrWake(data_socket, POLLIN, closing, kReceivePeriod) & (POLLIN | POLLHUP | POLLERR))) return;
    std::uint8_t buffer[kReceiveChunk];
    const ssize_t got = ::recv(data_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
        sink.StreamBytes(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // A device that went away is noticed through response timeouts.
        peer_gone = true;
    }
}

bool CM_ENET::Impl::ReceiveInterrupt(ITransportSink& sink) {
    // A device that never connected back, or has closed the back channel,
    // sends no more interrupts.
    if (interrupt_socket < 0) return false;
    if (!(WaitOrWake(interrupt_socket, POLLIN, closing, kInterruptPeriod) & (POLLIN | POLLHUP | POLLERR))) return true;
    std::uint8_t buffer[kInterruptChunk];
    const ssize_t got = ::recv(interrupt_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0) {
        // Each read becomes one INTERRUPT message for the parser.
        sink.Interrupt(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(got)));
        return true;
    }
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}

}  // namespace Qel
