// TftpTransfer: CM_ENET's memory transfers, each a file moved by TFTP
// (TftpClient.h) on the shared TransferWorker.
//
// ToDevice/FromDevice are the manager's TransferToDevice/TransferFromDevice
// (the engine's IMemoryTransfer): only the data and the 16-byte identifier,
// which names the file, count; the addresses and further arguments are not
// used. Execute is the worker's body for one request: a fresh TftpClient puts
// or gets the whole file.
//
// Threads: ToDevice/FromDevice on callers' threads, Execute on the transfer
// worker. The device address is written by Connect before the worker starts
// and read only by it. Failure: false without an event when there is no
// identifier, false with TransferBusy while a transfer is pending; a failed
// exchange ends in TransferFailed, then TransferDone.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>

#include "messaging/IMemoryTransfer.h"
#include "messaging/TransferWorker.h"

namespace Qel {

class TftpTransfer : public IMemoryTransfer {
public:
    // `worker` holds the busy mark and runs Execute; `device_address` is the
    // connected unit's (its port is not used); both outlive this object.
    TftpTransfer(TransferWorker& worker, const sockaddr_in& device_address, std::chrono::milliseconds timeout);

    // Host to device: pads `data` with zeros to a multiple of 512 bytes.
    bool ToDevice(TransferData& data, std::uint32_t start_address, int arg2, const std::uint8_t* identifier) override;
    // Device to host into `data`.
    bool FromDevice(TransferData& data, int arg1, int arg2, int arg3, const std::uint8_t* identifier) override;

    TransferWorker& Worker() override { return worker_; }
    TransferWorker::Outcome Execute(TransferWorker::Request& request) override;

private:
    bool Start(TransferData& data, const std::uint8_t* identifier, TransferWorker::Kind kind);

    TransferWorker& worker_;
    const sockaddr_in& device_address_;
    const std::chrono::milliseconds timeout_;  // each TFTP answer
};

}  // namespace Qel
