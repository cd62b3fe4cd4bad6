/*
 * Keeps appended bytes in fixed-size chunks allocated only as they are needed, and copies ranges
 * back out across chunk boundaries. Append fills the last chunk and then starts a new one, Read
 * walks the chunks from the offset, and Clear releases all storage.
 */
#include "upgrade/McsImageData.h"

#include <algorithm>
#include <cstring>

namespace Qel {

void McsImageData::Append(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const std::size_t used = size_ % kChunkSize;
        // A chunk is added only when the last one is full; with 64 KiB chunks, a size_ of 65536
        // gives used 0 and chunk index 1, equal to chunks_.size() 1, so chunk 1 is allocated.
        if (used == 0 && size_ / kChunkSize == chunks_.size()) {
            // Uninitialised on purpose: only appended bytes are ever read.
            chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize));
        }
        const std::size_t take = std::min(count, kChunkSize - used);
        std::memcpy(chunks_[size_ / kChunkSize].get() + used, bytes, take);
        size_ += take;
        bytes += take;
        count -= take;
    }
}

void McsImageData::Clear() {
    chunks_.clear();
    chunks_.shrink_to_fit();
    size_ = 0;
}

std::size_t McsImageData::Read(std::size_t offset, std::uint8_t* out, std::size_t count) const {
    if (offset >= size_) return 0;
    // Clipped to the bytes left: with a size of 100, offset 90 and count 20, only 10 are copied.
    count = std::min(count, size_ - offset);
    std::size_t copied = 0;
    while (copied < count) {
        const std::size_t at = offset + copied;
        const std::size_t within = at % kChunkSize;
        const std::size_t take = std::min(count - copied, kChunkSize - within);
        std::memcpy(out + copied, chunks_[at / kChunkSize].get() + within, take);
        copied += take;
    }
    return copied;
}

}  // namespace Qel
