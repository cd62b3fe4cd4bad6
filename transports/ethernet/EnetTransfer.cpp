// Bulk memory transfers of CM_ENET: requests handed to the shared transfer
// worker, which carries each one out with a fresh TftpClient.
#include <algorithm>

#include "transports/ethernet/CM_ENET.h"
#include "transports/ethernet/EnetImpl.h"
#include "transports/ethernet/TftpClient.h"

namespace Qel {

namespace {
// Uploads are padded to a whole number of blocks of this size, so the TFTP upload always ends with
// an empty closing block.
constexpr std::size_t kBlock = 512;
}  // namespace

// Returns true once the request is handed to the worker, not when the transfer ends; false when
// there is no identifier or the worker refuses the claim for this kind.
bool CM_ENET::StartTransfer(TransferData& data, const std::uint8_t* identifier, int kind) {
    if (identifier == nullptr) return false;  // nothing to name the file by
    TransferWorker& worker = impl_->transfers;
    if (!worker.Claim(static_cast<TransferWorker::Kind>(kind))) return false;
    if (kind == TransferWorker::ToDevice) {
        // Example: 1000 bytes gives (999 / 512 + 1) * 512 = 1024, so 24 zero bytes are added; an
        // empty buffer becomes one zero block of 512.
        const std::size_t padded = data.empty() ? kBlock : ((data.size() - 1) / kBlock + 1) * kBlock;
        data.resize(padded, 0);
    }
    TransferWorker::Request request;
    request.kind = static_cast<TransferWorker::Kind>(kind);
    request.data = &data;
    request.length = static_cast<std::uint32_t>(data.size());
    // `identifier` must point to at least 16 bytes; they become the 32-character hex file name.
    std::copy(identifier, identifier + 16, request.identifier.begin());
    worker.Submit(request);
    return true;
}

bool CM_ENET::TransferToDevice(TransferData& data, std::uint32_t, int, const std::uint8_t* identifier) {
    return StartTransfer(data, identifier, TransferWorker::ToDevice);
}

bool CM_ENET::TransferFromDevice(TransferData& data, int, int, int, const std::uint8_t* identifier) {
    return StartTransfer(data, identifier, TransferWorker::FromDevice);
}

// Each request gets its own TftpClient, so no socket or peer port carries over between transfers.
TransferWorker::Outcome CM_ENET::ExecuteTransfer(TransferWorker::Request& request) {
    TransferWorker::Outcome outcome;
    try {
        TftpClient client(impl_->device_address, impl_->timings.tftp_timeout);
        const std::string name = TftpClient::FileName(request.identifier.data());
        outcome.failed = !(request.kind == TransferWorker::ToDevice ? client.Put(*request.data, name)
                                                                    : client.Get(name, *request.data));
    } catch (const ETFTPSocketCreate&) {
        // A socket that cannot be made asks for a retry rather than reporting a failed transfer.
        outcome.retry = true;
    }
    // A download that fails keeps its partial blocks, so this counts them; an upload reports its
    // padded size.
    outcome.moved = request.data->size();
    return outcome;
}

}  // namespace Qel
