// Datagrams as the TFTP client receives them, in both directions of a
// transfer. Input: a sequence of packets, each a two-byte big-endian length
// and that many bytes (cut at the end of the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>

#include "transports/ethernet/TftpClient.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Qel::TftpDownload download;
    std::deque<std::uint8_t> file;
    std::size_t blocks_taken = 0;
    bool download_over = false;
    std::uint16_t upload_block = 0;
    bool upload_over = false;

    std::size_t at = 0;
    while (at + 2 <= size) {
        const std::size_t length = static_cast<std::size_t>(data[at] << 8 | data[at + 1]);
        at += 2;
        const std::size_t take = length < size - at ? length : size - at;
        const std::span<const std::uint8_t> packet(data + at, take);
        at += take;

        if (!download_over) {
            const std::size_t before = file.size();
            const Qel::TftpStep step = download.OnPacket(packet, file);
            if (step == Qel::TftpStep::Next || step == Qel::TftpStep::Finished) {
                ++blocks_taken;
                Check(file.size() - before == packet.size() - 4);
                Check(download.LastBlock() == static_cast<std::uint16_t>(blocks_taken));
                // Only whole blocks come before the last one.
                Check(file.size() <= blocks_taken * Qel::TftpClient::kBlockSize);
                Check(step == Qel::TftpStep::Finished || file.size() == blocks_taken * Qel::TftpClient::kBlockSize);
            } else {
                Check(file.size() == before);
            }
            download_over = step == Qel::TftpStep::Finished || step == Qel::TftpStep::Failed;
        }
        if (!upload_over) {
            const bool last = upload_block == 3;
            const Qel::TftpStep step = Qel::TftpUploadStep(packet, upload_block, last);
            if (step == Qel::TftpStep::Next) ++upload_block;
            Check(step != Qel::TftpStep::Finished || last);
            upload_over = step == Qel::TftpStep::Finished || step == Qel::TftpStep::Failed;
        }
    }
    return 0;
}
