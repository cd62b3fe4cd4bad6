// CM_CYUSB: the connection manager that reaches a Qel System over SuperSpeed
// USB (identified as "CM_USBSS").
//
// Every request is paired with its answer on the USB level: before a report
// is written to the command endpoint (0x01), a 76-byte read for that message
// is queued on the response endpoint (0x81), and what that read brings goes
// to that message alone. Memory transfers move 1 MiB per set-up exchange on
// the bulk endpoints 0x02 (to the device) and 0x82 (from it) (BulkTransfer.h);
// unsolicited reports come on the interrupt endpoint 0x83 when the device has
// one.
//
// Threads: Connect, Disconnect and Discover on one controlling thread;
// Send/SendAndWait/Response and the transfer calls from any thread. While
// open, sender, receiver and parser, then TransferWorker and InterruptReader
// (which ends at once when the device has no interrupt endpoint) run, all
// the engine's, started and joined in that order; this class only opens the
// device and hands the engine its link. Discover, Connect and the devices
// behind the listed names belong to the controlling thread.
// Locks: the engine's (CM_Common.h); Impl::reads_mutex guards the queue of
// pending response reads and is never held with an engine lock; the transfer
// worker's lock is held for a whole memory transfer.
// Failure: Connect leaves IsOpen() false; sends end in message statuses and
// events; an unplugged device is a lost connection (CM_Common.h); transfers
// end in TransferDone with the bytes moved; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messaging/CM_Common.h"
#include "usb/SuperSpeedDevice.h"

namespace Qel {

// The transport's waits. The defaults are the product's; tests shorten them.
struct CyusbTimings : EngineTimings {
    CyusbTimings() : EngineTimings{150, 2000, 10000, std::chrono::milliseconds{25}} {}
    std::uint32_t endpoint_timeout_ms = 1000;  // every endpoint of the open setting
    std::uint32_t interrupt_timeout_ms = 100;  // each wait of the InterruptReader
};

class CM_CYUSB : public CM_Common {
public:
    // Creates the device object each discovery works with.
    using DeviceFactory = std::function<std::unique_ptr<SuperSpeedDevice>()>;

    static constexpr std::size_t kResponseReadLength = 76;

    // On libusb-1.0 with the product's times.
    CM_CYUSB();
    CM_CYUSB(const CyusbTimings& timings, DeviceFactory factory);
    ~CM_CYUSB() override;

    // Lists the systems on every candidate device, port name "SERIAL:USB",
    // with a "-N" suffix for the second and later devices of one serial
    // number; nothing while open. The filter is not used.
    std::vector<QELSystem> Discover(const NamedList<std::string>& filter) override;
    // Opens the device, and the alternate setting, a discovery recorded
    // under `port` (discovering first when none has run), and only while
    // that device is still where the discovery found it; a name no discovery
    // recorded opens nothing.
    void Connect(const std::string& port) override;

    int TransferSupport() override { return 1; }

private:
    // The device and the link the engine's threads move the bytes through.
    struct Impl;
    // One alternate setting of one device that carries the four bulk
    // endpoints, as a discovery found it.
    struct Unit {
        int index = 0;
        std::uint8_t alt_setting = 0;
        int bus_address = 0;  // tells the device apart from one plugged in its place
    };
    // Every unit of the devices present now (the one place that walks the
    // access layer's device list); leaves the device closed.
    std::vector<Unit> ListUnits();
    // Opens `unit` and starts the engine on it; closed when it cannot.
    void OpenUnit(const Unit& unit);
    bool OpenDevice(int index);
    bool TakeEndpoints();

    std::unique_ptr<Impl> impl_;
};

}  // namespace Qel
