/*
 * Splits memory transfers into block reports of at most kBlockSize bytes, each sent through the
 * manager's SendAndWait. ToDevice and FromDevice run on the caller's thread. They take the
 * worker's busy mark and validate or prepare the transfer. If they refuse after claiming, they
 * release the mark; otherwise they submit a Request. Execute runs on the worker thread and walks
 * the request block by block, counting the bytes of every block that got a complete answer. It
 * stops at the first incomplete answer.
 */
#include "messaging/ReportBlockTransfer.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "messaging/IOReport.h"

namespace Qel {

namespace {

constexpr int kBlockReport = 0x12;
constexpr int kSetUpReport = 0x15;
constexpr std::uint16_t kSetUpLength = 49;
constexpr std::uint8_t kSetUpContext = 2;

std::uint32_t BlockCount(std::uint32_t length) {
    // Length 0 still gives 1 block, 64 gives 1, and 65 gives 2.
    return length == 0 ? 1 : (length - 1) / ReportBlockTransfer::kBlockSize + 1;
}

// Blocks past the first 65536 carry the high bits of their index in CONTEXT.
HostReport BlockReport(std::uint8_t direction, std::uint32_t index) {
    // Example: index 0x12345 gives ADDR 0x2345 and CONTEXT 0x01.
    HostReport report(kBlockReport, direction, static_cast<std::uint16_t>(index & 0xFFFF));
    if (index >= 0x10000) report.CONTEXT = static_cast<std::uint8_t>(index >> 16);
    return report;
}

}  // namespace

ReportBlockTransfer::ReportBlockTransfer(IConnectionManager& manager, TransferWorker& worker)
    : manager_(manager), worker_(worker) {}

bool ReportBlockTransfer::ToDevice(TransferData& data, std::uint32_t start_address, int tag, const std::uint8_t*) {
    // The mark is claimed before anything else. Every later refusal must therefore Release it, or
    // every transfer after it would be answered with TransferBusy.
    if (!worker_.Claim(TransferWorker::ToDevice)) return false;
    if (start_address % 8 != 0) {
        worker_.Release();
        return false;
    }
    // Rounds up to whole blocks: 100 bytes become 128, and empty data becomes 64. Because the
    // length equals the padded size, Execute's iterator never runs past the data.
    const std::size_t padded = data.empty() ? kBlockSize : ((data.size() - 1) / kBlockSize + 1) * kBlockSize;
    data.resize(padded, 0);
    TransferWorker::Request request;
    request.kind = TransferWorker::ToDevice;
    request.data = &data;
    request.address = start_address;
    request.length = static_cast<std::uint32_t>(padded);
    request.tag = tag;
    worker_.Submit(request);
    return true;
}

bool ReportBlockTransfer::FromDevice(TransferData& data, int address, int length, int setup_address,
                                     const std::uint8_t*) {
    if (!worker_.Claim(TransferWorker::FromDevice)) return false;
    HostReport setup(kSetUpReport, HostReport::Read, static_cast<std::uint16_t>(setup_address));
    setup.LEN = kSetUpLength;
    setup.CONTEXT = kSetUpContext;
    // The set-up exchange happens here, on the caller's thread, before anything is submitted.
    if (!manager_.SendAndWait(setup).IsComplete()) {
        worker_.Release();
        return false;
    }
    TransferWorker::Request request;
    request.kind = TransferWorker::FromDevice;
    request.data = &data;
    request.address = static_cast<std::uint32_t>(address);
    // A negative length becomes 0, which Execute still sends as one empty block.
    request.length = static_cast<std::uint32_t>(std::max(length, 0));
    request.tag = setup_address;
    worker_.Submit(request);
    return true;
}

TransferWorker::Outcome ReportBlockTransfer::Execute(TransferWorker::Request& request) {
    TransferData& data = *request.data;
    // Only reads start from empty; writes take their bytes from the data as it is.
    if (request.kind == TransferWorker::FromDevice) data.clear();
    const std::uint32_t blocks = BlockCount(request.length);
    TransferWorker::Outcome outcome;
    auto position = data.begin();
    for (std::uint32_t index = 0; index < blocks; ++index) {
        // Example: a length of 130 gives 3 blocks, sized 64, 64 and 2.
        const std::uint32_t size =
            blocks == 1 ? request.length
                        : (index + 1 == blocks ? request.length - kBlockSize * (blocks - 1) : kBlockSize);
        const std::uint32_t count = std::min(size, kBlockSize);
        if (request.kind == TransferWorker::ToDevice) {
            HostReport report = BlockReport(HostReport::Write, index);
            const auto end = std::next(position, static_cast<std::ptrdiff_t>(count));
            report.SetPayload(std::vector<std::uint8_t>(position, end));
            position = end;
            if (!manager_.SendAndWait(report).IsComplete()) break;
            // `moved` grows only after a complete answer. This Execute never sets `failed` or
            // `retry`, so the worker raises only TransferDone.
            outcome.moved += count;
        } else {
            HostReport report = BlockReport(HostReport::Read, index);
            report.LEN = static_cast<std::uint16_t>(count);
            const DeviceReport answer = manager_.SendAndWait(report);
            if (!answer.IsComplete()) break;
            const std::vector<std::uint8_t> payload = answer.Payload();
            data.insert(data.end(), payload.begin(), payload.end());
            // Counts the requested block size, not the length of the payload that came back.
            outcome.moved += count;
        }
    }
    return outcome;
}

}  // namespace Qel
