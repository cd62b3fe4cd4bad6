// McsImageData: the data bytes of a checked MCS image, held decoded instead of
// as text (a record's text takes about 2.8 times the bytes it carries). The
// bytes are kept in file order and already in the order the device takes
// them: each 32-bit word written AABBCCDD in the text is held as DD CC BB AA,
// so a block is a plain copy of the next bytes.
//
// Storage grows in fixed chunks, never by reallocation, so filling it never
// holds two copies of the image and a pipe needs no size up front.
//
// Filled once by one thread (the image check), then only read; reads from
// several threads are safe once filling has ended. No locks. Failure shows
// only as std::bad_alloc from Append.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Qel {

class McsImageData {
public:
    static constexpr std::size_t kChunkSize = std::size_t{64} << 10;

    McsImageData() = default;
    McsImageData(McsImageData&&) noexcept = default;
    McsImageData& operator=(McsImageData&&) noexcept = default;
    McsImageData(const McsImageData&) = delete;
    McsImageData& operator=(const McsImageData&) = delete;

    void Append(const std::uint8_t* bytes, std::size_t count);
    void Clear();

    std::size_t Size() const { return size_; }
    bool Empty() const { return size_ == 0; }

    // Copies the bytes from `offset` on into `out`, at most `count` of them;
    // returns how many were copied (fewer only at the end of the data).
    std::size_t Read(std::size_t offset, std::uint8_t* out, std::size_t count) const;

private:
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
    std::size_t size_ = 0;
};

}  // namespace Qel
