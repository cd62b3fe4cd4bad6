// SampleImage: firmware images as MCS (Intel-HEX) text, written the way
// firmware build tools write them, for trying the utility against the
// simulated system (qel_sim --write-sample) and for the tests and the demo.
//
// The text has data records of the chosen sizes (cycled through), an extended
// linear address record (type 04) at the start of every 64 KiB, records never
// crossing a 64 KiB boundary, an end-of-file record and correct checksums.
//
// Pure functions; failures come back as exceptions (WriteMcs) or as error
// text (WriteSampleImage).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace QelSim {

struct McsOptions {
    // Data bytes per record, cycled through; each a multiple of 4, 4..252.
    std::vector<std::size_t> record_sizes{16};
    bool lower_case = false;
    bool crlf = false;
    std::uint32_t base_address = 0;
};

// The image must be a whole number of 32-bit words (throws
// std::invalid_argument otherwise, or for a bad record size).
std::string WriteMcs(std::span<const std::uint8_t> image, const McsOptions& options = {});

// Deterministic pseudo-random bytes (a whole number of words when `size` is).
std::vector<std::uint8_t> RandomImage(std::size_t size, std::uint32_t seed);

// One record line (no line end) with its checksum, upper-case hex.
std::string McsRecordLine(std::uint8_t type, std::uint16_t address, std::span<const std::uint8_t> data);

// The sample image: `bytes` of RandomImage(bytes, seed) in 16-byte records.
inline constexpr std::size_t kSampleImageBytes = 262144;
inline constexpr std::uint32_t kSampleImageSeed = 2024;

// Writes the sample image of `bytes` (a positive multiple of 4) to `path`;
// false with `error` set when it cannot.
bool WriteSampleImage(const std::string& path, std::size_t bytes, std::uint32_t seed, std::string& error);

}  // namespace QelSim
