// BlockMemory: the simulated system's memory-transfer area as the 64-byte
// report-block transports (FTDI bridge, serial line) move it, for their
// conformance beds. Call under the lock that guards the device.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/Device.h"
#include "sim/Frame.h"

namespace QelTest {

// The first `bytes` bytes of the area: what a transfer to the device left.
inline std::vector<std::uint8_t> BlockMemory(const QelSim::Device& device, std::size_t bytes) {
    std::vector<std::uint8_t> memory;
    for (std::uint32_t index = 0; memory.size() < bytes; ++index) {
        const std::vector<std::uint8_t> block = device.MemoryBlock(index);
        memory.insert(memory.end(), block.begin(), block.end());
    }
    memory.resize(bytes);
    return memory;
}

// Stores `bytes` as the host would: block writes (report type 0x12) of its
// own, numbered from zero, so a transfer from the device reads them back.
inline void StoreBlockMemory(QelSim::Device& device, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += 64) {
        const auto end = std::min(at + 64, bytes.size());
        const std::vector<std::uint8_t> payload(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                bytes.begin() + static_cast<std::ptrdiff_t>(end));
        const auto index = static_cast<std::uint32_t>(at / 64);
        device.Consume(QelSim::EncodeHostFrame(4, 0x02, static_cast<std::uint8_t>(index >> 16),
                                               static_cast<std::uint16_t>(payload.size()),
                                               static_cast<std::uint16_t>(index & 0xFFFF), payload));
    }
}

// The size a block transfer of `bytes` moves: whole blocks, at least one.
inline std::size_t BlockPadded(std::size_t bytes) {
    return bytes == 0 ? 64 : (bytes + 63) / 64 * 64;
}

}  // namespace QelTest
