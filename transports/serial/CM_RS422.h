// CM_RS422: the connection manager for a Qel System on a serial line (an
// RS-422 link that the host sees as a tty, /dev/ttyUSB0 and the like).
//
// Discovery walks the host's serial ports (SerialPortList.h), opens each in
// turn, reads the unit's serial number and names it "serial:port"
// ("SN42:/dev/ttyUSB0"). The line itself is a SerialLine: exclusive, raw,
// 115200 baud 8N1. Reports go out as they are; the received bytes go to the
// engine's parser. Memory transfers are 64-byte report blocks
// (ReportBlockTransfer) run by the shared TransferWorker.
//
// Threads: Discover, Connect and Disconnect on one controlling thread; Send,
// SendAndWait, Response and the transfer calls from any thread. While open,
// four threads run: sender, receiver, parser and TransferWorker, all the
// engine's, started and joined in that order; this class only opens the
// line and hands the engine its link. The sender only writes and the
// receiver only reads; they take turns on the port through the line's port
// lock, which neither holds while it waits (SerialLine.h). The port map and
// filter belong to the controlling thread.
// Failure: Connect leaves IsOpen() false (a missing, busy or unconfigurable
// port); writes end in message statuses and events; a line that hangs up or
// keeps failing to read closes the connection from the receiver: IsOpen()
// turns false and every waiter returns at once; the next Disconnect (or
// Connect) joins the threads and releases the port. Nothing throws.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/CM_Common.h"
#include "messaging/ReportBlockTransfer.h"
#include "messaging/TransferWorker.h"
#include "records/NamedList.h"
#include "transports/serial/SerialLine.h"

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
    // The port is the port map's entry for the text before the first ":";
    // else the text from the first "/dev/" on; else nothing is opened.
    void Connect(const std::string& port) override;

    // The port the connection string names, by the rules of Connect; empty
    // when it names none (controlling thread).
    std::optional<std::string> PortOf(const std::string& connect_string) const;

protected:
    // The line, for tests that inject its faults.
    SerialLine& Line() { return line_; }

private:
    std::vector<QELSystem> Probe();
    // The serial-number read of the probe: "serial:port", or empty when the
    // unit gave no complete answer.
    std::optional<std::string> ConnectionStringOf(const std::string& port);
    // The link the engine's threads move the bytes through (CM_RS422.cpp).
    struct Link;

    NamedList<std::string> port_filter_;                          // controlling thread
    std::optional<std::map<std::string, std::string>> port_map_;  // controlling thread; none before the first probe
    SerialLine line_;                                             // opened and closed by the controlling thread only
    TransferWorker transfers_;
    ReportBlockTransfer blocks_;
    std::unique_ptr<Link> link_;
};

}  // namespace Qel
