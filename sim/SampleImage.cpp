/*
 * Builds Intel-HEX (MCS) text from a byte image. McsRecordLine formats one record with its
 * checksum. WriteMcs walks the image and emits a type 04 record whenever the upper 16 address bits
 * change, then data records sized by cycling through the option list and cut at each 64 KiB
 * boundary, then the type 01 end record. RandomImage makes a seeded byte image, and
 * WriteSampleImage runs it through WriteMcs with default options and writes the text to a file.
 */
#include "sim/SampleImage.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <stdexcept>

namespace QelSim {
namespace {

// Two upper-case hex digits, high nibble first: 0x3A gives "3A".
void AppendHex(std::string& text, std::uint8_t byte) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
}

}  // namespace

std::string McsRecordLine(std::uint8_t type, std::uint16_t address, std::span<const std::uint8_t> data) {
    std::string line = ":";
    // The count field holds one byte; WriteMcs keeps every record at 252 data bytes or fewer.
    const auto count = static_cast<std::uint8_t>(data.size());
    // The checksum covers the count, both address bytes, the type and the data. The final byte is
    // the low byte of the sum's two's complement, so all bytes of the record add up to 0 mod 256.
    // For the end record the sum is 1 and the checksum is 0xFF, giving ":00000001FF".
    unsigned sum = count + (address >> 8) + (address & 0xFF) + type;
    AppendHex(line, count);
    AppendHex(line, static_cast<std::uint8_t>(address >> 8));
    AppendHex(line, static_cast<std::uint8_t>(address & 0xFF));
    AppendHex(line, type);
    for (std::uint8_t byte : data) {
        AppendHex(line, byte);
        sum += byte;
    }
    // Negating an unsigned value wraps modulo 2^32, and the mask keeps the low byte of the two's
    // complement.
    AppendHex(line, static_cast<std::uint8_t>(-sum & 0xFF));
    return line;
}

std::string WriteMcs(std::span<const std::uint8_t> image, const McsOptions& options) {
    // All checks run before any text is built, so a bad call throws and returns nothing partial.
    if (image.size() % 4 != 0) throw std::invalid_argument("MCS image must be a whole number of 32-bit words");
    if (options.record_sizes.empty()) throw std::invalid_argument("no record sizes");
    for (std::size_t size : options.record_sizes) {
        // 252 is the largest multiple of 4 that fits the one-byte count field (at most 255).
        if (size == 0 || size % 4 != 0 || size > 252) throw std::invalid_argument("bad record size");
    }
    const std::string eol = options.crlf ? "\r\n" : "\n";
    std::string text;
    text.reserve(image.size() * 2 + image.size() / 4 + 64);

    auto emit = [&](std::string line) {
        // The whole line is lowered; only the hex letters A to F change.
        if (options.lower_case) {
            std::transform(line.begin(), line.end(), line.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        }
        text += line;
        text += eol;
    };

    std::size_t offset = 0;
    std::size_t record = 0;
    // No value of address >> 16 can equal 0xFFFFFFFF, so the first pass always emits a type 04
    // record, even when base_address is 0.
    std::uint32_t segment = 0xFFFFFFFF;
    while (offset < image.size()) {
        const std::uint32_t address = options.base_address + static_cast<std::uint32_t>(offset);
        if ((address >> 16) != segment) {
            segment = address >> 16;
            // The upper 16 address bits, high byte first, become the two data bytes of a type 04
            // record whose address field is 0.
            const std::uint8_t upper[2] = {static_cast<std::uint8_t>(segment >> 8),
                                           static_cast<std::uint8_t>(segment & 0xFF)};
            emit(McsRecordLine(0x04, 0, upper));
        }
        // For address 0x0001FFF8 this gives 0x10000 - 0xFFF8 = 8, so a 16-byte record is cut to 8
        // bytes. The next address, 0x00020000, then starts a new segment.
        const std::size_t to_boundary = 0x10000 - (address & 0xFFFF);
        // record++ advances the size cycle even when the chosen size was cut by the image end or a
        // boundary.
        const std::size_t size = std::min(
            {options.record_sizes[record++ % options.record_sizes.size()], image.size() - offset, to_boundary});
        emit(McsRecordLine(0x00, static_cast<std::uint16_t>(address & 0xFFFF), image.subspan(offset, size)));
        offset += size;
    }
    // The end-of-file record: type 01, no data.
    emit(McsRecordLine(0x01, 0, {}));
    return text;
}

std::vector<std::uint8_t> RandomImage(std::size_t size, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> image(size);
    for (auto& byte : image) byte = static_cast<std::uint8_t>(generator() >> 24);
    return image;
}

// Only the size is checked here; the seed is passed through as given.
bool WriteSampleImage(const std::string& path, std::size_t bytes, std::uint32_t seed, std::string& error) {
    if (bytes == 0 || bytes % 4 != 0) {
        error = "the image size must be a positive multiple of 4 bytes";
        return false;
    }
    const std::string text = WriteMcs(RandomImage(bytes, seed));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace QelSim
