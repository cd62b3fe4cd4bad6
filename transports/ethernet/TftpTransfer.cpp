/*
 * Turns each memory transfer into one whole-file TFTP exchange on the transfer worker. ToDevice
 * and FromDevice both go through Start, which checks the identifier, claims the worker, pads
 * outgoing data and submits a request that points at the caller's buffer. Execute later runs that
 * request with a fresh client, so the buffer must outlive the transfer.
 */
#include "transports/ethernet/TftpTransfer.h"

#include <algorithm>
#include <string>

#include "transports/ethernet/TftpClient.h"

namespace Qel {

namespace {
constexpr std::size_t kBlock = 512;
}  // namespace

TftpTransfer::TftpTransfer(TransferWorker& worker, const sockaddr_in& device_address, std::chrono::milliseconds timeout)
    : worker_(worker), device_address_(device_address), timeout_(timeout) {}

bool TftpTransfer::Start(TransferData& data, const std::uint8_t* identifier, TransferWorker::Kind kind) {
    if (identifier == nullptr) return false;  // nothing to name the file by
    if (!worker_.Claim(kind)) return false;
    if (kind == TransferWorker::ToDevice) {
        // Rounds up to whole 512-byte blocks: 1000 bytes become (999/512+1)*512 = 1024, exactly
        // 512 stays 512, and empty data becomes one zero block.
        const std::size_t padded = data.empty() ? kBlock : ((data.size() - 1) / kBlock + 1) * kBlock;
        data.resize(padded, 0);
    }
    TransferWorker::Request request;
    request.kind = kind;
    request.data = &data;
    request.length = static_cast<std::uint32_t>(data.size());
    // Always reads 16 bytes, so the identifier must hold at least that many.
    std::copy(identifier, identifier + 16, request.identifier.begin());
    worker_.Submit(request);
    return true;
}

bool TftpTransfer::ToDevice(TransferData& data, std::uint32_t, int, const std::uint8_t* identifier) {
    return Start(data, identifier, TransferWorker::ToDevice);
}

bool TftpTransfer::FromDevice(TransferData& data, int, int, int, const std::uint8_t* identifier) {
    return Start(data, identifier, TransferWorker::FromDevice);
}

TransferWorker::Outcome TftpTransfer::Execute(TransferWorker::Request& request) {
    TransferWorker::Outcome outcome;
    try {
        TftpClient client(device_address_, timeout_);
        const std::string name = TftpClient::FileName(request.identifier.data());
        outcome.failed = !(request.kind == TransferWorker::ToDevice ? client.Put(*request.data, name)
                                                                    : client.Get(name, *request.data));
    } catch (const ETFTPSocketCreate&) {
        // A socket that could not be created asks for a retry rather than marking the transfer
        // failed.
        outcome.retry = true;
    }
    // Reports the buffer's size after the exchange, which for a put is the padded length.
    outcome.moved = request.data->size();
    return outcome;
}

}  // namespace Qel
