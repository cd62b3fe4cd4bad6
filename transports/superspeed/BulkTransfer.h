// BulkTransfer: CM_CYUSB's memory transfers on the bulk endpoints 0x02 (to
// the device) and 0x82 (from it), on the shared TransferWorker.
//
// ToDevice/FromDevice are the manager's TransferToDevice/TransferFromDevice
// (the engine's IMemoryTransfer). Execute is the worker's body for one
// request: for every 1 MiB chunk a set-up report (type 0x14) through the
// manager's SendAndWait, then the chunk in pieces of 128 KiB (writes) or
// 8 KiB (reads), each moved in blocks of at least 1024 bytes.
//
// Threads: ToDevice/FromDevice on callers' threads, Execute on the transfer
// worker. The endpoints are the owner's: set by its Connect before the worker
// starts and cleared after the worker is joined. Failure: false without an
// event for a refused request, false with TransferBusy while one is pending;
// a started transfer ends in TransferDone with the bytes moved (no
// TransferFailed: the worker is built not to report failures).
#pragma once

#include <cstdint>

#include "messaging/IConnectionManager.h"
#include "messaging/IMemoryTransfer.h"
#include "messaging/TransferWorker.h"
#include "usb/CCyUSBEndPoint.h"

namespace Qel {

class BulkTransfer : public IMemoryTransfer {
public:
    static constexpr std::uint32_t kChunkSize = 1024 * 1024;
    static constexpr std::uint32_t kWritePiece = 128 * 1024;
    static constexpr std::uint32_t kReadPiece = 8 * 1024;
    static constexpr std::uint32_t kMinimumBlock = 1024;

    // `manager` sends the set-up reports and tells whether it is open;
    // `worker` holds the busy mark and runs Execute; `download` (0x02) and
    // `upload` (0x82) are the owner's endpoint fields. All outlive this object.
    BulkTransfer(IConnectionManager& manager, TransferWorker& worker, CCyBulkEndPoint* const& download,
                 CCyBulkEndPoint* const& upload);

    // Pads `data` with zeros to a multiple of 1024 bytes (0 becomes 1024).
    // False without an event when the address is not a multiple of 8 or the
    // manager is closed.
    bool ToDevice(TransferData& data, std::uint32_t start_address, int arg2, const std::uint8_t* identifier) override;
    // Reads `length` bytes (rounded up likewise) from `address` into `data`.
    bool FromDevice(TransferData& data, int address, int length, int arg3, const std::uint8_t* identifier) override;

    TransferWorker& Worker() override { return worker_; }
    TransferWorker::Outcome Execute(TransferWorker::Request& request) override;

private:
    bool Start(TransferData& data, std::uint32_t address, std::uint32_t length, TransferWorker::Kind kind);

    IConnectionManager& manager_;
    TransferWorker& worker_;
    CCyBulkEndPoint* const& download_;
    CCyBulkEndPoint* const& upload_;
};

}  // namespace Qel
