// CM_CYUSB: the connection manager that reaches a Qel System over SuperSpeed
// USB (identified as "CM_USBSS").
//
// Every request is paired with its answer on the USB level: before a report
// is written to the command endpoint (0x01), a 76-byte read for that message
// is queued on the response endpoint (0x81), and what that read brings goes
// to that message alone. Memory transfers move 1 MiB per set-up exchange on
// the bulk endpoints 0x02 (to the device) and 0x82 (from it); unsolicited
// reports come on the interrupt endpoint 0x83 when the device has one.
//
// Threads: Connect, Disconnect and Discover on one controlling thread;
// Send/SendAndWait/Response and the transfer calls from any thread. While
// open, sender, receiver and parser (the engine's), then TransferWorker and
// InterruptReader run, started and joined in that order.
// Locks: the engine's (CM_Common.h); Impl::reads_mutex guards the queue of
// pending response reads (order: send mutex, then it, then the list mutex);
// the transfer worker's lock is held for a whole memory transfer.
// Failure: Connect leaves IsOpen() false; sends end in message statuses and
// events; transfers end in TransferDone with the bytes moved; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "messaging/CM_Common.h"
#include "messaging/TransferWorker.h"
#include "usb/SuperSpeedDevice.h"

namespace Qel {

// The transport's waits. The defaults are the product's; tests shorten them.
struct CyusbTimings {
    std::int64_t send_timeout_ms = 150;
    std::int64_t response_timeout_ms = 2000;
    std::int64_t retention_ms = 10000;
    std::chrono::milliseconds disconnect_poll{25};
    std::uint32_t endpoint_timeout_ms = 1000;  // every endpoint of the open setting
    std::uint32_t interrupt_timeout_ms = 100;  // each wait of the InterruptReader
};

class CM_CYUSB : public CM_Common {
public:
    // Creates the device object each discovery works with.
    using DeviceFactory = std::function<std::unique_ptr<SuperSpeedDevice>()>;

    static constexpr std::size_t kResponseReadLength = 76;
    static constexpr std::uint32_t kChunkSize = 1024 * 1024;
    static constexpr std::uint32_t kWritePiece = 128 * 1024;
    static constexpr std::uint32_t kReadPiece = 8 * 1024;
    static constexpr std::uint32_t kMinimumBlock = 1024;

    // On libusb-1.0 with the product's times.
    CM_CYUSB();
    CM_CYUSB(const CyusbTimings& timings, DeviceFactory factory);
    ~CM_CYUSB() override;

    const std::string& Ident() const override;
    // Lists the systems on every candidate device, port name "SERIAL:USB";
    // nothing while open. The filter is not used.
    std::vector<QELSystem> Discover(const NamedList<std::string>& filter) override;
    // Opens the device a discovery recorded under `port` (discovering first
    // when none has run); a name no discovery recorded opens nothing.
    void Connect(const std::string& port) override;
    void Disconnect() override;

    // Pads `data` with zeros to a multiple of 1024 bytes (0 becomes 1024) and
    // hands it to the TransferWorker. False with TransferBusy while another
    // transfer is pending; false without an event when the address is not a
    // multiple of 8 or the manager is closed.
    bool TransferToDevice(TransferData& data, std::uint32_t start_address, int arg2,
                          const std::uint8_t* identifier) override;
    // Reads `length` bytes (rounded up likewise) from address `address` into `data`.
    bool TransferFromDevice(TransferData& data, int address, int length, int arg3,
                            const std::uint8_t* identifier) override;
    int TransferSupport() override { return 1; }

protected:
    void SenderThread() override;
    void ReceiverThread() override;

private:
    struct Impl;
    void InterruptReader();
    bool OpenDevice(int index);
    bool TakeEndpoints();
    bool StartTransfer(TransferData& data, std::uint32_t address, std::uint32_t length, TransferWorker::Kind kind);
    TransferWorker::Outcome ExecuteTransfer(TransferWorker::Request& request);

    std::unique_ptr<Impl> impl_;
};

}  // namespace Qel
