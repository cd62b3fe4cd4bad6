// IMemoryTransfer: what carries a connection manager's memory transfers:
// 64-byte report blocks (ReportBlockTransfer), files by TFTP, or bulk USB
// endpoints. A transport hands its own to the engine once, when it is built
// (CM_Common::SetMemoryTransfer); the manager's TransferToDevice and
// TransferFromDevice forward to it with their arguments unchanged, and the
// engine runs its Worker, with Execute as the body of one request, on a
// thread of every connection.
//
// Threads: ToDevice and FromDevice on the callers' threads; Execute on the
// worker's thread; Worker on the controlling thread. Failure: false, with TransferBusy
// raised while another transfer is pending and without an event for a request
// the carrier refuses; a started transfer ends in TransferDone (after
// TransferFailed where the carrier reports failures).
#pragma once

#include <cstdint>

#include "messaging/IConnectionManager.h"
#include "messaging/TransferWorker.h"

namespace Qel {

class IMemoryTransfer {
public:
    virtual ~IMemoryTransfer() = default;

    // The meaning of `arg2`, `arg1`..`arg3` and `identifier` is the carrier's
    // (see its header); `identifier`, when used, points to 16 bytes.
    virtual bool ToDevice(TransferData& data, std::uint32_t start_address, int arg2,
                          const std::uint8_t* identifier) = 0;
    virtual bool FromDevice(TransferData& data, int arg1, int arg2, int arg3, const std::uint8_t* identifier) = 0;

    // The worker that holds the busy mark and runs Execute; it outlives
    // this object's every connection.
    virtual TransferWorker& Worker() = 0;
    // Carries out one submitted request (the worker's body).
    virtual TransferWorker::Outcome Execute(TransferWorker::Request& request) = 0;
};

}  // namespace Qel
