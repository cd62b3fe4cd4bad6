#include "transports/ethernet/CM_ENET.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/log/sources/record_ostream.hpp>

#include <algorithm>
#include <cerrno>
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

// The link: one TCP stream for the reports, and the back-channel socket as
// the interrupt channel.
struct CM_ENET::Impl final : ITransportLink {
    Impl(const EnetTimings& t, TransferWorker::Raise raise)
        : timings(t), transfers(std::move(raise), true), tftp(transfers, device_address, t.tftp_timeout) {}

    const EnetTimings timings;
    NamedList<std::string> interface_filter;  // controlling thread
    // Set while Discover probes its units: Connect makes no attempt after it
    // and waits no longer than up to it. Controlling thread.
    std::optional<std::chrono::steady_clock::time_point> connect_deadline;
    std::vector<DiscoveredUnit> units;   // controlling thread
    ListedUnits<DiscoveredUnit> listed;  // controlling thread
    // Asked instead of a broadcast when set, and those that did not answer.
    std::vector<std::string> addresses;   // controlling thread
    std::vector<std::string> unanswered;  // controlling thread

    // Sockets: opened by ConnectTo, closed by Close after the joins.
    int data_socket = -1;
    int interrupt_socket = -1;
    int closing = -1;              // eventfd, readable once the connection closes
    sockaddr_in device_address{};  // written by ConnectTo before the threads start

    // Memory transfers, carried out by TFTP on the engine's worker thread.
    TransferWorker transfers;
    TftpTransfer tftp;

    // A report cut short would corrupt the stream for every report after it:
    // like a pending overlapped send, the rest of a late one still goes out.
    const LinkTraits& Traits() const override {
        static constexpr LinkTraits kTraits{false, "InterruptListener", AfterWriteTimeout::SendRest};
        return kTraits;
    }
    LinkWrite Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override;
    LinkRead Read(std::span<std::uint8_t> buffer) override;
    LinkRead ReadInterrupt(std::span<std::uint8_t> buffer) override;
    void Wake() override {
        const std::uint64_t one = 1;
        (void)!::write(closing, &one, sizeof one);
    }
    void Close() override {
        CloseSocket(data_socket);
        CloseSocket(interrupt_socket);
        CloseSocket(closing);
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

void CM_ENET::UseDiscoveryOf(const CM_ENET& finder) {
    if (!ReadyToOpen()) return;
    impl_->units = finder.impl_->units;
    impl_->listed = finder.impl_->listed;
    impl_->interface_filter = finder.impl_->interface_filter;
    impl_->addresses = finder.impl_->addresses;
}

void CM_ENET::SetDiscoveryAddresses(std::vector<std::string> addresses) {
    impl_->addresses = std::move(addresses);
}

const std::vector<std::string>& CM_ENET::UnansweredAddresses() const {
    return impl_->unanswered;
}

bool CM_ENET::AskForUnits() {
    Impl& d = *impl_;
    PortTurnSettings turn;
    turn.not_held = [this](const std::string& reason) {
        BOOST_LOG_SEV(Log(), boost::log::trivial::warning) << "Discovery goes on without its turn: " << reason;
    };
    if (d.addresses.empty()) {
        return BroadcastDiscovery(d.interface_filter.Items(), d.timings.discovery_wait, d.units, {}, turn);
    }
    return UnicastDiscovery(d.addresses, d.timings.discovery_wait, d.units, d.unanswered, {}, turn);
}

std::vector<QELSystem> CM_ENET::Discover(const NamedList<std::string>& filter) {
    if (!ReadyToOpen()) return {};
    Impl& d = *impl_;
    d.interface_filter = filter;
    d.unanswered.clear();
    const ConnectDeadline bound(d.connect_deadline, d.timings.scan_budget);
    if (!AskForUnits()) return {};
    const auto candidate = [this](const DiscoveredUnit& unit) {
        ProbeCandidate c;
        c.port_name = unit.serial_number + ":" + unit.source_address;
        c.open = [this, address = unit.source_address] {
            in_addr at{};
            if (inet_pton(AF_INET, address.c_str(), &at) == 1) ConnectTo(at);
        };
        return c;
    };
    return d.listed.Probe(*this, d.units, candidate, IdentityQuery());
}

void CM_ENET::Connect(const std::string& port) {
    if (!ReadyToOpen()) return;
    Impl& d = *impl_;
    if (d.units.empty()) AskForUnits();
    in_addr address{};
    if (const DiscoveredUnit* unit = d.listed.Find(port)) {
        if (inet_pton(AF_INET, unit->source_address.c_str(), &address) != 1) return;
    } else if (!FindUnitAddress(d.units, port, address)) {
        // Linux would take 0.0.0.0 for this host itself; an unknown unit
        // simply cannot be reached.
        return;
    }
    ConnectTo(address);
}

void CM_ENET::ConnectTo(const in_addr& address) {
    Impl& d = *impl_;
    sockaddr_in device{};
    device.sin_family = AF_INET;
    device.sin_port = htons(kReportPort);
    device.sin_addr = address;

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
    // Another program on this host may be connecting a unit of its own: the
    // port is its for no longer than one connect's waits.
    PortTurnSettings host_settings;
    host_settings.bound = connect_wait + back_channel_wait;
    host_settings.not_held = [this](const std::string& reason) {
        BOOST_LOG_SEV(Log(), boost::log::trivial::warning) << "Connect goes on without its turn: " << reason;
    };
    std::optional<HostPortTurn> host_turn(std::in_place, kBackChannelTurnName, host_settings);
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
    // only without interrupts. Only the unit being connected may become its
    // interrupt channel: a unit whose own connect gave up waiting may still
    // connect back late.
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
    host_turn.reset();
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
    StartConnection(d);
}

// The Linux form of the overlapped send: write what the socket takes, wait
// for writability in 10 ms slices, and give up at the deadline.
LinkWrite CM_ENET::Impl::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    LinkWrite result;
    while (result.taken < bytes.size()) {
        const ssize_t n =
            ::send(data_socket, bytes.data() + result.taken, bytes.size() - result.taken, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            result.taken += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // A stream that refuses bytes is broken for good: the peer reset
            // or closed it.
            result.status = LinkStatus::Gone;
            return result;
        }
        if (Clock::now() > deadline) {
            result.status = LinkStatus::TimedOut;
            return result;
        }
        WaitFor(data_socket, POLLOUT, kSendSlice);
    }
    return result;
}

LinkRead CM_ENET::Impl::Read(std::span<std::uint8_t> buffer) {
    if (!(WaitOrWake(data_socket, POLLIN, closing, kReceivePeriod) & (POLLIN | POLLHUP | POLLERR))) return {};
    const ssize_t got = ::recv(data_socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) return {static_cast<std::size_t>(got), LinkStatus::Ok, 0};
    // The device closed its end, or the connection broke: nothing more can
    // arrive on it.
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return {0, LinkStatus::Gone, 0};
    return {};
}

LinkRead CM_ENET::Impl::ReadInterrupt(std::span<std::uint8_t> buffer) {
    // A device that never connected back, or has closed the back channel,
    // sends no more interrupts; the report connection is what tells whether
    // the device is still there.
    if (interrupt_socket < 0) return {0, LinkStatus::Failed, 0};
    if (!(WaitOrWake(interrupt_socket, POLLIN, closing, kInterruptPeriod) & (POLLIN | POLLHUP | POLLERR))) return {};
    const ssize_t got = ::recv(interrupt_socket, buffer.data(), std::min(buffer.size(), kInterruptChunk), MSG_DONTWAIT);
    // Each read becomes one INTERRUPT message for the parser.
    if (got > 0) return {static_cast<std::size_t>(got), LinkStatus::Ok, 0};
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return {};
    return {0, LinkStatus::Failed, 0};
}

}  // namespace Qel
