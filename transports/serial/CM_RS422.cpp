#include "transports/serial/CM_RS422.h"

#include <array>

#include <boost/log/sources/record_ostream.hpp>

#include "records/SystemProbe.h"
#include "transports/serial/SerialPortList.h"

namespace Qel {

namespace {

using Clock = std::chrono::steady_clock;
using boost::log::trivial::severity_level;

// How long one read waits for the first byte. A read returns as soon as
// bytes are there, and Disconnect wakes it, so this only bounds how often
// an idle receiver looks at the open flag.
constexpr std::chrono::milliseconds kReceiveWait{50};
constexpr std::size_t kReceiveChunk = 4096;
// Reads that fail one after another this often mean the port is gone even
// though it never reported a hang-up.
constexpr int kReadFailureLimit = 10;

}  // namespace

// The link: the line, one report per write; the receiver gives the line up
// when it hangs up or keeps failing.
struct CM_RS422::Link final : ITransportLink {
    explicit Link(CM_RS422& o) : owner(o) {}

    CM_RS422& owner;
    int failures = 0;  // reads failed in a row; receiver thread only

    WriteOutcome Write(const Message& message, std::span<const std::uint8_t> bytes,
                       Clock::time_point deadline) override;
    void BeginReceiving() override { failures = 0; }
    void Receive(ITransportSink& sink) override;
    // The line's waits end too, so the sender and the receiver see the
    // cleared open flag at once rather than after their wait.
    void Wake() override { owner.line_.Wake(); }
    void Close() override { owner.line_.Close(); }
};

CM_RS422::CM_RS422(const SerialTimings& timings)
    : CM_Common("CM_SERIAL", timings),
      transfers_([this](int event, int param) { RaiseEvent(event, param); }, false),
      blocks_(*this, transfers_),
      link_(std::make_unique<Link>(*this)) {
    SetMemoryTransfer(blocks_);
}

CM_RS422::~CM_RS422() {
    Disconnect();
}

std::vector<QELSystem> CM_RS422::Discover(const NamedList<std::string>& filter) {
    if (open_) return {};
    port_filter_ = filter;
    port_map_.emplace();
    return Probe();
}

std::vector<QELSystem> CM_RS422::Probe() {
    std::vector<QELSystem> systems;
    for (const std::string& port : FilterSerialPorts(ListSerialPorts(), port_filter_.Items())) {
        // The probe reaches the port through the map like any connection,
        // under a key no serial number takes; the key is gone once the port
        // is open, so only this probe ever uses it.
        (*port_map_)[kProbeKey] = port;
        ProbeCandidate candidate{kProbeKey, port, [this, &port]() -> std::optional<std::string> {
                                     port_map_->erase(kProbeKey);
                                     return ConnectionStringOf(port);
                                 }};
        std::vector<QELSystem> found = ProbeSystems(*this, {candidate}, IdentityQuery());
        port_map_->erase(kProbeKey);
        for (QELSystem& system : found) systems.push_back(std::move(system));
    }
    return systems;
}

std::optional<std::string> CM_RS422::ConnectionStringOf(const std::string& port) {
    const std::optional<std::string> serial = ReadSerialNumber();
    if (!serial) return std::nullopt;
    return *serial + ":" + port;
}

std::optional<std::string> CM_RS422::PortOf(const std::string& connect_string) const {
    const std::string key = connect_string.substr(0, connect_string.find(':'));
    if (port_map_) {
        const auto entry = port_map_->find(key);
        if (entry != port_map_->end()) return entry->second;
    }
    const std::size_t device = connect_string.find("/dev/");
    if (device != std::string::npos) return connect_string.substr(device);
    return std::nullopt;
}

void CM_RS422::Connect(const std::string& port) {
    if (open_) return;
    // A connection the receiver closed still has threads to join and a port
    // to release.
    Disconnect();
    if (!port_map_) {
        // Map keys are serial numbers, which only a probe learns.
        port_map_.emplace();
        Probe();
    }
    const std::optional<std::string> path = PortOf(port);
    if (!path) return;

    const SerialOpenResult opened = line_.Open(*path);
    if (opened.status != SerialOpenStatus::Opened) {
        BOOST_LOG_SEV(Log(), severity_level::debug)
            << "Serial port " << *path << " not opened: " << ToString(opened.status) << " (errno " << opened.error
            << ")";
        return;
    }
    StartConnection(*link_);
}

ITransportLink::WriteOutcome CM_RS422::Link::Write(const Message&, std::span<const std::uint8_t> bytes,
                                                   Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const LineResult result = owner.line_.Write(bytes, std::max(left, std::chrono::milliseconds::zero()));
    switch (result.status) {
        case LineStatus::Ok:
            return WriteOutcome::Written;
        case LineStatus::TimedOut:
            return WriteOutcome::TimedOut;
        // Woken: the connection is closing. HungUp: the receiver sees the
        // same hang-up and closes the connection; the sender holds the send
        // mutex here and must not.
        case LineStatus::Woken:
        case LineStatus::HungUp:
        case LineStatus::Failed:
            break;
    }
    return WriteOutcome::Failed;
}

void CM_RS422::Link::Receive(ITransportSink& sink) {
    std::array<std::uint8_t, kReceiveChunk> buffer{};
    SerialLine& line = owner.line_;
    const LineResult result = line.Read(buffer, kReceiveWait);
    switch (result.status) {
        case LineStatus::Ok:
            failures = 0;
            sink.StreamBytes(std::span<const std::uint8_t>(buffer.data(), result.count));
            break;
        case LineStatus::TimedOut:
        case LineStatus::Woken:
            break;
        case LineStatus::HungUp:
            BOOST_LOG_SEV(owner.Log(), severity_level::warning) << "Serial port " << line.Path() << " hung up";
            sink.LineLost();
            break;
        case LineStatus::Failed:
            if (++failures < kReadFailureLimit) break;
            BOOST_LOG_SEV(owner.Log(), severity_level::warning)
                << "Serial port " << line.Path() << " keeps failing to read (errno " << result.error << ")";
            sink.LineLost();
            break;
    }
}

}  // namespace Qel
