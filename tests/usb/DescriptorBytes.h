// Builds raw descriptor tables for tests, so that each case states only the
// bytes it is about. Lengths and total lengths are filled in by Bytes().
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace QelTest {

using Bytes = std::vector<std::uint8_t>;

// Lays out the 18 bytes in standard device-descriptor order, two-byte fields low byte first as
// bcd_usb's split shows; string indices 1, 2 and 3 match the strings QelDevice installs.
inline Bytes DeviceDescriptorBytes(std::uint16_t bcd_usb, std::uint8_t max_packet0, std::uint8_t configurations) {
    return {18,
            0x01,
            static_cast<std::uint8_t>(bcd_usb),
            static_cast<std::uint8_t>(bcd_usb >> 8),
            0,
            0,
            0,
            max_packet0,
            0x34,
            0x12,
            0x78,
            0x56,
            0x00,
            0x01,
            1,
            2,
            3,
            configurations};
}

// Builds a configuration descriptor as a 9-byte header followed by appended records, patching
// total length and interface count only in Get.
class ConfigBytes {
public:
    // The header starts with a total length of 0 and `value` as the configuration value.
    explicit ConfigBytes(std::uint8_t value = 1) { bytes_ = {9, 0x02, 0, 0, 1, value, 0, 0x80, 50}; }
    ConfigBytes& Interface(std::uint8_t number, std::uint8_t alt, std::uint8_t cls, std::uint8_t endpoints) {
        // Counts each interface number once, so alternate settings do not raise the count:
        // Interface(0,0,..) then Interface(0,1,..) gives 1.
        if (std::find(numbers_.begin(), numbers_.end(), number) == numbers_.end()) {
            numbers_.push_back(number);
        }
        // `endpoints` is only the declared count; nothing checks that as many Endpoint calls
        // follow.
        bytes_.insert(bytes_.end(), {9, 0x04, number, alt, endpoints, cls, 0, 0, 0});
        return *this;
    }
    ConfigBytes& Endpoint(std::uint8_t address, std::uint8_t attributes, std::uint16_t max_packet,
                          std::uint8_t interval = 0) {
        bytes_.insert(bytes_.end(), {7, 0x05, address, attributes, static_cast<std::uint8_t>(max_packet),
                                     static_cast<std::uint8_t>(max_packet >> 8), interval});
        return *this;
    }
    ConfigBytes& Companion(std::uint8_t max_burst, std::uint8_t attributes = 0) {
        // A 6-byte SuperSpeed companion, meant to follow the endpoint it belongs to.
        bytes_.insert(bytes_.end(), {6, 0x30, max_burst, attributes, 0, 0});
        return *this;
    }
    // Appends bytes as given, for malformed tables; they still count in Get's total length.
    ConfigBytes& Raw(std::initializer_list<std::uint8_t> raw) {
        bytes_.insert(bytes_.end(), raw);
        return *this;
    }
    // The Qel interface: vendor class, four bulk endpoints and interrupt 0x83.
    ConfigBytes& QelInterface(std::uint8_t number = 0, std::uint8_t alt = 0, bool companions = true) {
        // Declares 5 endpoints, matching the four bulk endpoints and the interrupt endpoint added
        // below.
        Interface(number, alt, 0xFF, 5);
        for (std::uint8_t address : {0x01, 0x81, 0x02, 0x82}) {
            Endpoint(address, 0x02, 1024);
            // Without companions the table has the USB 2 form.
            if (companions) Companion(0);
        }
        Endpoint(0x83, 0x03, 64, 1);
        if (companions) Companion(0);
        return *this;
    }
    // Patches a copy, so the builder can still be extended; with companions QelInterface gives 9 +
    // 9 + 5*7 + 5*6 = 83 bytes.
    Bytes Get() const {
        Bytes b = bytes_;
        b[2] = static_cast<std::uint8_t>(b.size());
        b[3] = static_cast<std::uint8_t>(b.size() >> 8);
        b[4] = static_cast<std::uint8_t>(numbers_.size());
        return b;
    }

private:
    Bytes bytes_;
    std::vector<std::uint8_t> numbers_;  // distinct interface numbers
};

// A BOS table with a USB 2.0 extension, a SuperSpeed capability and a
// container id.
inline Bytes BosBytes() {
    // The capability count 3 matches the three records appended below.
    Bytes b = {5, 0x0F, 0, 0, 3};
    b.insert(b.end(), {7, 0x10, 0x02, 0x02, 0, 0, 0});
    b.insert(b.end(), {10, 0x10, 0x03, 0, 0x0E, 0, 1, 10, 0xFF, 0x07});
    b.insert(b.end(), {20, 0x10, 0x04, 0});
    for (std::uint8_t i = 0; i < 16; ++i) b.push_back(i);
    // Total length here is 5 + 7 + 10 + 20 = 42.
    b[2] = static_cast<std::uint8_t>(b.size());
    b[3] = static_cast<std::uint8_t>(b.size() >> 8);
    return b;
}

// Length is 2 plus 2 per UTF-16 unit, low byte first; above 126 units the length byte wraps.
inline Bytes StringBytes(const std::u16string& text) {
    Bytes b = {static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (char16_t c : text) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return b;
}

// The same shape as a string descriptor, holding language ids instead of characters.
inline Bytes LanguageBytes(std::initializer_list<std::uint16_t> ids) {
    Bytes b = {static_cast<std::uint8_t>(2 + 2 * ids.size()), 0x03};
    for (std::uint16_t id : ids) {
        b.push_back(static_cast<std::uint8_t>(id));
        b.push_back(static_cast<std::uint8_t>(id >> 8));
    }
    return b;
}

}  // namespace QelTest
