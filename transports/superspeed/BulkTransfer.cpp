/*
 * Queues memory transfers on the shared worker and, once the worker runs one, moves its bytes over
 * the bulk endpoints. ToDevice and FromDevice pass the request to Start. Start claims the worker,
 * checks the request, pads the length and submits it. The worker later calls Execute. For each 1
 * MiB chunk, Execute sends a set-up report through the manager, then moves the chunk in pieces
 * through one staging buffer. Writes copy each piece from the caller's data; reads append what
 * each block returns.
 */
#include "transports/superspeed/BulkTransfer.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "messaging/IOReport.h"

namespace Qel {

namespace {

// One block on a bulk endpoint, begun, awaited and finished; `length`
// becomes the bytes moved. The layer's own copy of the data is the one the
// stack works on, so a transfer that outlives every abort never touches the
// caller's buffer after this returns.
void MoveBlock(CCyUSBEndPoint& endpoint, std::uint8_t* buffer, int& length) {
    auto completion = std::make_shared<TransferCompletion>();
    TransferContext context = endpoint.BeginBufferedTransfer(buffer, length, completion);
    // A transfer that cannot begin reports zero bytes, which Execute treats as a failed block.
    if (!context) {
        length = 0;
        return;
    }
    endpoint.WaitForTransfer(*completion);
    endpoint.FinishTransfer(buffer, length, *completion, context);
}

}  // namespace

BulkTransfer::BulkTransfer(IConnectionManager& manager, TransferWorker& worker, CCyBulkEndPoint* const& download,
                           CCyBulkEndPoint* const& upload)
    : manager_(manager), worker_(worker), download_(download), upload_(upload) {}

bool BulkTransfer::ToDevice(TransferData& data, std::uint32_t start_address, int, const std::uint8_t*) {
    return Start(data, start_address, static_cast<std::uint32_t>(data.size()), TransferWorker::ToDevice);
}

bool BulkTransfer::FromDevice(TransferData& data, int address, int length, int, const std::uint8_t*) {
    if (length < 0) return false;
    return Start(data, static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(length),
                 TransferWorker::FromDevice);
}

bool BulkTransfer::Start(TransferData& data, std::uint32_t address, std::uint32_t length, TransferWorker::Kind kind) {
    // The claim comes first, so a refused request must release it again before returning false.
    if (!worker_.Claim(kind)) return false;
    // 0xFFFFFC00 is the largest multiple of 1024 that fits in 32 bits, so rounding up at the next
    // step cannot overflow.
    if (address % 8 != 0 || !manager_.IsOpen() || length > 0xFFFFFC00u) {
        worker_.Release();
        return false;
    }
    // Rounds up to whole 1024-byte blocks: 1500 becomes (1500+1023)/1024*1024 = 2048.
    const std::uint32_t padded =
        length == 0 ? kMinimumBlock : (length + kMinimumBlock - 1) / kMinimumBlock * kMinimumBlock;
    // Zero padding lets Execute copy whole pieces from `data` without reading past its end.
    if (kind == TransferWorker::ToDevice) data.resize(padded, 0);
    TransferWorker::Request request;
    request.kind = kind;
    request.data = &data;
    request.address = address;
    request.length = padded;
    worker_.Submit(request);
    return true;
}

TransferWorker::Outcome BulkTransfer::Execute(TransferWorker::Request& request) {
    TransferWorker::Outcome outcome;
    const bool to_device = request.kind == TransferWorker::ToDevice;
    TransferData& data = *request.data;
    if (!to_device) data.clear();
    // Room for a last block of the minimum size beyond the end of a piece.
    std::vector<std::uint8_t> buffer(kWritePiece + kMinimumBlock);
    std::size_t position = 0;  // read position in the caller's data

    const std::uint32_t chunks = (request.length + kChunkSize - 1) / kChunkSize;
    // A manager that closes mid-transfer ends the loop, and the outcome keeps the bytes moved so
    // far.
    for (std::uint32_t n = 0; n < chunks && manager_.IsOpen(); ++n) {
        const std::uint32_t chunk_address = request.address + n * kChunkSize;
        const std::uint32_t chunk_size = std::min(kChunkSize, request.length - n * kChunkSize);
        HostReport setup(0x14, HostReport::Write, to_device ? 0 : 1);
        setup.SetPayloadDwords({chunk_size, chunk_address});
        if (!manager_.SendAndWait(setup).IsComplete()) {
            outcome.failed = true;
            return outcome;
        }
        const std::uint32_t piece_size = to_device ? kWritePiece : kReadPiece;
        for (std::uint32_t done = 0; done < chunk_size;) {
            const std::uint32_t piece = std::min(piece_size, chunk_size - done);
            if (to_device) {
                std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(position), piece, buffer.begin());
                position += piece;
            }
            for (std::uint32_t moved = 0; moved < piece;) {
                // Each block asks for at least 1024 bytes. If 192 bytes of a piece remain, it
                // still asks for 1024, and the spare room at the buffer's end holds the overrun.
                int length = static_cast<int>(std::max(piece - moved, kMinimumBlock));
                CCyBulkEndPoint& endpoint = to_device ? *download_ : *upload_;
                MoveBlock(endpoint, buffer.data() + moved, length);
                // A block that moves nothing would leave the piece unfinished for ever.
                if (length <= 0) {
                    outcome.failed = true;
                    return outcome;
                }
                // Bytes beyond the piece's end are not counted or appended.
                const std::uint32_t got = std::min(static_cast<std::uint32_t>(length), piece - moved);
                if (!to_device) {
                    data.insert(data.end(), buffer.begin() + moved, buffer.begin() + moved + got);
                }
                moved += got;
                outcome.moved += got;
            }
            done += piece;
        }
    }
    return outcome;
}

}  // namespace Qel
