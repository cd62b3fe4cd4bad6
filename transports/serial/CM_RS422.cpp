#include "transports/serial/CM_RS422.h"

#include <boost/log/sources/record_ostream.hpp>

#include "messaging/ReportBlockTransfer.h"
#include "messaging/TransferWorker.h"
#include "records/NamedList.h"
#include "records/SystemProbe.h"
#include "transports/serial/SerialLine.h"
#include "transports/serial/SerialPortList.h"

namespace Qel {

namespace {

using boost::log::trivial::severity_level;

// How long one read waits for the first byte. A read returns as soon as
// bytes are there, and closing wakes it, so this only bounds how often an
// idle receiver looks at the open flag.
constexpr std::chrono::milliseconds kReceiveWait{50};
// Reads that fail one after another this often mean the port is gone even
// though it never reported a hang-up.
constexpr int kReadFailureLimit = 10;

}  // namespace

// The link: the line, a byte stream each way; it tells the engine the line
// is gone when it hangs up or keeps failing to read.
struct CM_RS422::Impl final : ITransportLink {
    explicit Impl(CM_RS422& owner)
        : logger(owner.Log()),
          transfers([&owner](int event, int param) { owner.RaiseEvent(event, param); }, false),
          blocks(owner, transfers) {}

    CM_RS422::Logger& logger;
    NamedList<std::string> port_filter;  // controlling thread
    bool probed = false;                 // a discovery ran; controlling thread
    SerialLine line;                     // opened and closed by the controlling thread only
    int failures = 0;                    // reads failed in a row; reset by OpenPort, then the receiver's
    TransferWorker transfers;
    ReportBlockTransfer blocks;

    const LinkTraits& Traits() const override {
        static constexpr LinkTraits kTraits{};
        return kTraits;
    }
    LinkWrite Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) override;
    LinkRead Read(std::span<std::uint8_t> buffer) override;
    // The line's waits end too, so the sender and the receiver see the
    // cleared open flag at once rather than after their wait.
    void Wake() override { line.Wake(); }
    void Close() override { line.Close(); }
};

CM_RS422::CM_RS422(const SerialTimings& timings)
    : CM_Common("CM_SERIAL", timings), impl_(std::make_unique<Impl>(*this)) {
    SetMemoryTransfer(impl_->blocks);
}

CM_RS422::~CM_RS422() {
    Disconnect();
}

std::vector<QELSystem> CM_RS422::Discover(const NamedList<std::string>& filter) {
    if (!ReadyToOpen()) return {};
    impl_->port_filter = filter;
    return Probe();
}

std::vector<QELSystem> CM_RS422::Probe() {
    impl_->probed = true;
    std::vector<ProbeCandidate> candidates;
    for (const std::string& port : FilterSerialPorts(ListSerialPorts(), impl_->port_filter.Items())) {
        ProbeCandidate candidate;
        candidate.open = [this, port] { OpenPort(port); };
        candidate.name_from_device = [this, port]() -> std::optional<std::string> {
            const std::optional<std::string> serial = ReadSerialNumber(*this);
            if (!serial) return std::nullopt;
            return *serial + ":" + port;
        };
        candidates.push_back(std::move(candidate));
    }
    std::vector<QELSystem> systems;
    for (ProbedUnit& found : ProbeSystems(*this, candidates, IdentityQuery())) {
        if (found.listed) systems.push_back(std::move(found.system));
    }
    return systems;
}

std::optional<std::string> CM_RS422::PortOf(const std::string& connect_string) {
    const std::size_t device = connect_string.find("/dev/");
    if (device != std::string::npos) return connect_string.substr(device);
    return std::nullopt;
}

void CM_RS422::Connect(const std::string& port) {
    if (!ReadyToOpen()) return;
    // A connection string comes from a discovery; Connect without one
    // probes first, as a discovery would.
    if (!impl_->probed) Probe();
    if (const std::optional<std::string> path = PortOf(port)) OpenPort(*path);
}

void CM_RS422::OpenPort(const std::string& port) {
    Impl& d = *impl_;
    const SerialOpenResult opened = d.line.Open(port);
    if (opened.status != SerialOpenStatus::Opened) {
        BOOST_LOG_SEV(Log(), severity_level::debug)
            << "Serial port " << port << " not opened: " << ToString(opened.status) << " (errno " << opened.error
            << ")";
        return;
    }
    d.failures = 0;
    StartConnection(d);
}

LinkWrite CM_RS422::Impl::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const LineResult result = line.Write(bytes, std::max(left, std::chrono::milliseconds::zero()));
    switch (result.status) {
        case LineStatus::Ok:
            return {result.count, LinkStatus::Ok};
        case LineStatus::TimedOut:
            return {result.count, LinkStatus::TimedOut};
        case LineStatus::HungUp:
            return {result.count, LinkStatus::Gone};
        // Woken: the connection is closing.
        case LineStatus::Woken:
        case LineStatus::Failed:
            break;
    }
    return {result.count, LinkStatus::Failed};
}

LinkRead CM_RS422::Impl::Read(std::span<std::uint8_t> buffer) {
    const LineResult result = line.Read(buffer, kReceiveWait);
    switch (result.status) {
        case LineStatus::Ok:
            failures = 0;
            return {result.count, LinkStatus::Ok, 0};
        case LineStatus::TimedOut:
        case LineStatus::Woken:
            break;
        case LineStatus::HungUp:
            BOOST_LOG_SEV(logger, severity_level::warning) << "Serial port " << line.Path() << " hung up";
            return {0, LinkStatus::Gone, 0};
        case LineStatus::Failed:
            if (++failures < kReadFailureLimit) break;
            BOOST_LOG_SEV(logger, severity_level::warning)
                << "Serial port " << line.Path() << " keeps failing to read (errno " << result.error << ")";
            return {0, LinkStatus::Gone, 0};
    }
    return {};
}

}  // namespace Qel
