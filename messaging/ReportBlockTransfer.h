// ReportBlockTransfer: memory transfers carried as report exchanges of at
// most 64 payload bytes, for the transports without a bulk channel (the FTDI
// bridge and the serial line, which move data the same way).
//
// ToDevice/FromDevice are the transports' TransferToDevice/TransferFromDevice
// (handed to the engine as its IMemoryTransfer): they claim the worker's busy
// mark, check and pad, and submit the request; the identifier is not used.
// Execute is the worker's body for one request: block after block through
// SendAndWait on the owning manager, ending early at the first incomplete
// answer. There is no failure event: TransferDone carries what was moved.
//
// Threads: ToDevice/FromDevice on callers' threads (FromDevice blocks in
// SendAndWait for its set-up exchange), Execute on the transfer worker.
#pragma once

#include <cstdint>

#include "messaging/IConnectionManager.h"
#include "messaging/IMemoryTransfer.h"
#include "messaging/TransferWorker.h"

namespace Qel {

class ReportBlockTransfer : public IMemoryTransfer {
public:
    static constexpr std::uint32_t kBlockSize = 64;

    // `manager` sends the blocks; `worker` holds the busy mark and runs
    // Execute. Both outlive this object.
    ReportBlockTransfer(IConnectionManager& manager, TransferWorker& worker);

    // Host to device from `start_address` (a multiple of 8, else false
    // without an event); the data is padded with zeros to whole blocks
    // (empty data becomes one block); `tag` is kept with the request.
    // TransferBusy while one is pending.
    bool ToDevice(TransferData& data, std::uint32_t start_address, int tag, const std::uint8_t* identifier) override;
    // Device to host: `length` bytes after a set-up exchange at
    // `setup_address`; false when that exchange gets no complete answer.
    bool FromDevice(TransferData& data, int address, int length, int setup_address,
                    const std::uint8_t* identifier) override;

    TransferWorker& Worker() override { return worker_; }
    TransferWorker::Outcome Execute(TransferWorker::Request& request) override;

private:
    IConnectionManager& manager_;
    TransferWorker& worker_;
};

}  // namespace Qel
