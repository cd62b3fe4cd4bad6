// Reading Intel-HEX (MCS) record text: hexadecimal fields at the fixed
// character positions of a record line. Shared by the image check and the
// block reader so both agree on what a record is. Pure functions; no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace Qel::Mcs {

// Character positions of a record line: ':' CC AAAA TT data... KK
inline constexpr std::size_t kCountPos = 1;
inline constexpr std::size_t kAddressPos = 3;
inline constexpr std::size_t kTypePos = 7;
inline constexpr std::size_t kDataPos = 9;

inline constexpr std::uint8_t kDataRecord = 0x00;
inline constexpr std::uint8_t kEndOfFileRecord = 0x01;
inline constexpr std::uint8_t kExtendedSegmentAddressRecord = 0x02;
inline constexpr std::uint8_t kStartSegmentAddressRecord = 0x03;
inline constexpr std::uint8_t kExtendedLinearAddressRecord = 0x04;
inline constexpr std::uint8_t kStartLinearAddressRecord = 0x05;

// Digit values by character: 0 to 15 for a hexadecimal digit (either case),
// kNotHex for anything else. A table because images are megabytes of digits
// and every one of them is decoded twice (the check, then the stream).
inline constexpr std::uint8_t kNotHex = 0xFF;
inline constexpr std::array<std::uint8_t, 256> kHexValues = [] {
    std::array<std::uint8_t, 256> values{};
    values.fill(kNotHex);
    for (int c = '0'; c <= '9'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
    return values;
}();

constexpr std::uint8_t HexValue(char c) {
    return kHexValues[static_cast<unsigned char>(c)];
}

// The byte written by the two characters at `p` (the caller has checked that
// both are inside the line), or -1 when either is not a hexadecimal digit.
constexpr int HexByte(const char* p) {
    const unsigned high = HexValue(p[0]);
    const unsigned low = HexValue(p[1]);
    return (high | low) > 0xF ? -1 : static_cast<int>((high << 4) | low);
}

// The unsigned number written by `digits` hexadecimal digits at `pos`; empty
// when the line is too short or a character is not a hexadecimal digit.
// Reads nothing outside the line.
constexpr std::optional<std::uint32_t> HexField(std::string_view line, std::size_t pos, std::size_t digits) {
    if (digits == 0 || digits > 8 || pos > line.size() || line.size() - pos < digits) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const std::uint8_t digit = HexValue(line[pos + i]);
        if (digit == kNotHex) return std::nullopt;
        value = (value << 4) | digit;
    }
    return value;
}

// The line without one trailing carriage return.
constexpr std::string_view WithoutCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace Qel::Mcs
