/*
 * Walks the text one UTF-8 sequence at a time and copies each well-formed, non-control sequence
 * unchanged. A byte that starts no well-formed sequence becomes one '?', and the walk picks up
 * again at the next byte. A control code point becomes one '?' however many bytes encode it, so
 * U+202E (three bytes) shows as a single '?'.
 */
#include "app/DeviceText.h"

#include <cstdint>

namespace {

// Length of the well-formed UTF-8 sequence at `at` and its code point; 0
// when the bytes there do not form one (overlong forms, surrogates and
// values past U+10FFFF included).
std::size_t DecodeUtf8(std::string_view text, std::size_t at, char32_t& code_point) {
    // Callers only pass `at` below text.size(), so byte(0) is always in range; later bytes are
    // read only after the length check below.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t lowest = 0;
    // The lead byte fixes the length, its payload bits and the smallest value that length may
    // carry. For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9: two bytes, U+00E9.
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is rejected before any byte past the end is read.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // An overlong form such as C0 80 decodes to 0, below the two-byte floor of 0x80, and is
    // rejected.
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code_point = value;
    return length;
}

// C0 controls, DEL, C1 controls, the line and paragraph separators, and the bidirectional
// embeddings, overrides and isolates.
bool ActsAsControl(char32_t c) {
    return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string ShownText(std::string_view text) {
    std::string shown;
    shown.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = 0;
        const std::size_t length = DecodeUtf8(text, at, c);
        if (length == 0) {
            shown.push_back('?');
            ++at;
            continue;
        }
        if (ActsAsControl(c)) {
            shown.push_back('?');
        } else {
            shown.append(text.substr(at, length));
        }
        at += length;
    }
    return shown;
}
