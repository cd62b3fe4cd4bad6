// IMemoryTransfer: what carries a connection manager's memory transfers:
// 64-byte report blocks (ReportBlockTransfer), files by TFTP, or bulk USB
// endpoints. A transport hands its own to the engine once, when it is built
// (CM_Common::SetMemoryTransfer); the manager's TransferToDevice and
// TransferFromDevice forward to it with their arguments unchanged.
//
// Threads: both calls on the callers' threads; what the transfer then does
// runs on the transport's TransferWorker. Failure: false, with TransferBusy
// raised while another transfer is pending and without an event for a request
// the carrier refuses; a started transfer ends in TransferDone (after
// TransferFailed where the carrier reports failures).
#pragma once

#include <cstdint>

#include "messaging/IConnectionManager.h"

namespace Qel {

class IMemoryTransfer {
public:
    virtual ~IMemoryTransfer() = default;

    // The meaning of `arg2`, `arg1`..`arg3` and `identifier` is the carrier's
    // (see its header); `identifier`, when used, points to 16 bytes.
    virtual bool ToDevice(TransferData& data, std::uint32_t start_address, int arg2,
                          const std::uint8_t* identifier) = 0;
    virtual bool FromDevice(TransferData& data, int arg1, int arg2, int arg3, const std::uint8_t* identifier) = 0;
};

}  // namespace Qel
