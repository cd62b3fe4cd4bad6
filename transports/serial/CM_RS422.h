// CM_RS422: the connection manager for a Qel System on a serial line (an
// RS-422 link that the host sees as a tty, /dev/ttyUSB0 and the like).
//
// Discovery walks the host's serial ports (SerialPortList.h), opens each in
// turn, reads the unit's serial number and names it "serial:port"
// ("SN42:/dev/ttyUSB0"), so every name names its port. The line itself is a
// SerialLine: exclusive, raw, 115200 baud 8N1. Reports go out as they are;
// the received bytes go to the engine's parser. Memory transfers are 64-byte
// report blocks (ReportBlockTransfer) run by the shared TransferWorker.
//
// Threads: Discover, Connect and Disconnect on one controlling thread; Send,
// SendAndWait, Response and the transfer calls from any thread. While open,
// four threads run: sender, receiver, parser and TransferWorker, all the
// engine's, started and joined in that order; this class only opens the
// line and hands the engine its link. The sender only writes and the
// receiver only reads; they take turns on the port through the line's port
// lock, which neither holds while it waits (SerialLine.h). The port filter
// belongs to the controlling thread.
// Failure: Connect leaves IsOpen() false (a missing, busy or unconfigurable
// port); writes end in message statuses and events; a line that hangs up or
// keeps failing to read is a lost connection (CM_Common.h). Nothing throws.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/CM_Common.h"

namespace Qel {

// The transport's waits. The defaults are the product's; tests shorten them.
struct SerialTimings : EngineTimings {
    SerialTimings() : EngineTimings{150, 2000, 30000, std::chrono::milliseconds{250}} {}
};

class CM_RS422 : public CM_Common {
public:
    explicit CM_RS422(const SerialTimings& timings = {});
    ~CM_RS422() override;

    // Identified as "CM_SERIAL".
    // Probes the host's ports (only those named in `filter` when it is not
    // empty) and returns the systems found; nothing while open.
    std::vector<QELSystem> Discover(const NamedList<std::string>& filter) override;
    // Opens the port the connection string names (PortOf). Before the first
    // discovery the ports are probed first, with the last filter.
    void Connect(const std::string& port) override;

    // The port a connection string names: the text from its first "/dev/"
    // on; none without one.
    static std::optional<std::string> PortOf(const std::string& connect_string);

private:
    // The line, the transfers and the link the engine's threads move the
    // bytes through (CM_RS422.cpp).
    struct Impl;
    std::vector<QELSystem> Probe();
    // Opens `port` and starts the engine on it; closed when it cannot.
    void OpenPort(const std::string& port);

    std::unique_ptr<Impl> impl_;
};

}  // namespace Qel
