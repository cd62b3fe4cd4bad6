/*
 * Builds and parses the wire form of reports. A CRC-16 table computed at compile time drives
 * Crc16, which HostReport::Serialize uses to seal an outgoing frame and ReportDecoder uses to
 * check an incoming one byte by byte. The decoder walks fixed states through ID, HDR, CONTEXT,
 * LEN, ADDR, payload and CRC, writing each field into the DeviceReport as it arrives. IOReport's
 * helpers convert the payload to and from little-endian words, dwords and text. HostReport caches
 * its serialized bytes, so its copy and move members reset or carry that cache explicitly.
 */
#include "messaging/IOReport.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iomanip>
#include <ostream>
#include <sstream>

namespace Qel {

namespace {

// Each entry is the register after one byte value, placed in the high byte, is shifted through
// eight rounds of MSB-first division; a set bit 16 after a shift means the polynomial is XORed in
// and the register is cut back to 16 bits.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc <<= 1;
            if (crc & 0x10000U) {
                crc = (crc ^ Crc16::kPolynomial) & 0xFFFFU;
            }
        }
        table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

// Caps only the reservation in Decode; when LEN is larger, DATA still grows by push_back.
constexpr std::size_t kPayloadReserveLimit = 256;

// Only these three values may open a frame; any other byte in state 0 is reported as unexpected.
bool IsStartByte(std::uint8_t byte) {
    return byte == 0x02 || byte == 0x05 || byte == 0x49;
}

// Lowest byte first: value 0x1234 with bytes 2 appends 0x34, then 0x12.
void AppendLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

}  // namespace

// ---------------------------------------------------------------------------

Crc16::Crc16(std::vector<std::uint8_t>& bytes) {
    Update(bytes);
    bytes.clear();
}

void Crc16::Update(std::uint8_t byte) {
    // Table-driven step: the register's high byte XOR the input picks the entry, which is folded
    // into the register shifted left by 8. From the initial 0, byte 0x00 picks entry 0, which the
    // table loop leaves at 0, so the value stays 0.
    value_ = static_cast<std::uint16_t>((value_ << 8) ^ kCrcTable[((value_ >> 8) ^ byte) & 0xFFU]);
}

void Crc16::Update(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
        Update(b);
    }
}

// A fresh register starting at 0, the same sum the decoder builds one byte at a time.
std::uint16_t Crc16::Compute(std::span<const std::uint8_t> bytes) {
    Crc16 crc;
    crc.Update(bytes);
    return crc.Value();
}

// ---------------------------------------------------------------------------

void ReportDecoder::Decode(std::uint8_t byte, DeviceReport& report) {
    // DECODE_UNEXPECTED_CHAR is not in this test, so after a stray byte the decoder still waits in
    // state 0 for a start byte.
    if (result == DECODE_OK || result == DECODE_CRC_ERROR) {
        return;
    }
    switch (state) {
        case 0:
            // CRC and count restart at the start byte, so a frame that follows stray bytes is
            // checked from its own ID.
            if (IsStartByte(byte)) {
                report.ID = byte;
                crc = Crc16{};
                crc.Update(byte);
                count = 0;
                result = DECODE_IN_PROGRESS;
                state = 1;
            } else {
                result = DECODE_UNEXPECTED_CHAR;
            }
            break;
        case 1:
            report.HDR = byte;
            crc.Update(byte);
            state = 2;
            break;
        case 2:
            report.CONTEXT = byte;
            crc.Update(byte);
            state = 3;
            break;
        case 3:
            // LEN arrives low byte first: 0x40 then 0x00 gives LEN 64.
            report.LEN = static_cast<std::uint16_t>((report.LEN & 0xFF00U) | byte);
            crc.Update(byte);
            state = 4;
            break;
        case 4:
            report.LEN = static_cast<std::uint16_t>((report.LEN & 0x00FFU) | (byte << 8));
            crc.Update(byte);
            state = 5;
            break;
        case 5:
            report.ADDR = static_cast<std::uint16_t>((report.ADDR & 0xFF00U) | byte);
            crc.Update(byte);
            state = 6;
            break;
        case 6:
            report.ADDR = static_cast<std::uint16_t>((report.ADDR & 0x00FFU) | (byte << 8));
            crc.Update(byte);
            // The old payload is dropped before the new one arrives; a zero LEN goes straight to
            // the CRC bytes with DATA empty.
            report.DATA.clear();
            // One allocation for the payload instead of one per doubling; a
            // length beyond any real report is not taken on trust.
            report.DATA.reserve(std::min<std::size_t>(report.LEN, kPayloadReserveLimit));
            state = report.LEN == 0 ? 8 : 7;
            break;
        case 7:
            report.DATA.push_back(byte);
            crc.Update(byte);
            ++count;
            // After LEN payload bytes, the next byte is taken as the CRC's low byte.
            if (count >= report.LEN) {
                state = 8;
            }
            break;
        case 8:
            received_crc = byte;
            state = 9;
            break;
        case 9: {
            received_crc = static_cast<std::uint16_t>(received_crc | (byte << 8));
            const std::uint16_t computed = crc.Value();
            // Low byte first: 0x34 then 0x12 is compared as 0x1234. State 10 then falls to
            // default, and the guard at the top ignores any further byte.
            result = computed == received_crc ? DECODE_OK : DECODE_CRC_ERROR;
            state = 10;
            break;
        }
        default:
            break;
    }
}

// ---------------------------------------------------------------------------

IOReport::~IOReport() = default;

ReportHeader IOReport::Header() const {
    return ReportHeader{ID, HDR, CONTEXT, LEN, ADDR};
}

void IOReport::SetHeader(const ReportHeader& header) {
    ID = header.ID;
    HDR = header.HDR;
    CONTEXT = header.CONTEXT;
    LEN = header.LEN;
    ADDR = header.ADDR;
}

void IOReport::SetPayload(std::vector<std::uint8_t> bytes) {
    DATA = std::move(bytes);
    // LEN follows the new size, so a later Serialize writes a header that matches the payload.
    LEN = static_cast<std::uint16_t>(DATA.size());
}

void IOReport::SetPayloadWord(std::uint16_t value) {
    DATA.clear();
    AppendLittleEndian(DATA, value, 2);
    LEN = 2;
}

void IOReport::SetPayloadDwords(std::initializer_list<std::uint32_t> values) {
    SetPayloadDwords(std::span<const std::uint32_t>(values.begin(), values.size()));
}

void IOReport::SetPayloadDwords(std::span<const std::uint32_t> values) {
    DATA.clear();
    for (std::uint32_t v : values) {
        AppendLittleEndian(DATA, v, 4);
    }
    LEN = static_cast<std::uint16_t>(DATA.size());
}

std::uint16_t IOReport::PayloadWord() const {
    if (DATA.size() < 2) {
        return 0;
    }
    return static_cast<std::uint16_t>(DATA[0] | (DATA[1] << 8));
}

std::uint32_t IOReport::PayloadDword() const {
    if (DATA.size() < 4) {
        return 0;
    }
    return static_cast<std::uint32_t>(DATA[0]) | (static_cast<std::uint32_t>(DATA[1]) << 8) |
           (static_cast<std::uint32_t>(DATA[2]) << 16) | (static_cast<std::uint32_t>(DATA[3]) << 24);
}

std::vector<std::uint16_t> IOReport::PayloadWords() const {
    std::vector<std::uint16_t> words;
    words.reserve(DATA.size() / 2);
    // The test i + 1 < size stops before an odd final byte: five bytes yield two words.
    for (std::size_t i = 0; i + 1 < DATA.size(); i += 2) {
        words.push_back(static_cast<std::uint16_t>(DATA[i] | (DATA[i + 1] << 8)));
    }
    return words;
}

std::string IOReport::PayloadText() const {
    std::string text;
    for (std::uint8_t b : DATA) {
        // Plain ASCII test: the locale must not widen what counts as a letter.
        const bool alnum = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
        // The run ends at the first other byte; a payload that starts with one gives an empty
        // string.
        if (!alnum) {
            break;
        }
        text.push_back(static_cast<char>(b));
    }
    return text;
}

void IOReport::Dump(std::ostream& out) const {
    std::ostringstream text;
    text << std::hex << std::setfill('0');
    // ADDR and LEN are 16-bit, so setw(2) is only a minimum: ADDR 0x1234 prints as 1234.
    text << "ID: " << std::setw(2) << unsigned{ID} << "   HDR: " << std::setw(2) << unsigned{HDR}
         << "   CONTEXT: " << std::setw(2) << unsigned{CONTEXT} << "   ADDR: " << std::setw(2) << unsigned{ADDR}
         << "   LEN: " << std::setw(2) << unsigned{LEN} << "\nDATA: ";
    for (std::size_t i = 0; i < DATA.size(); ++i) {
        text << std::setw(2) << unsigned{DATA[i]} << ' ';
        // The first line carries 17 bytes: the break comes after byte 16, 32, ...
        if (i != 0 && i % 16 == 0 && i + 1 < DATA.size()) {
            text << '\n';
        }
    }
    // Formatting happens in a local stream so the hex and fill flags never stick to the caller's
    // stream.
    out << text.str();
}

std::string IOReport::DumpText() const {
    std::ostringstream out;
    Dump(out);
    return out.str();
}

// ---------------------------------------------------------------------------

HostReport::HostReport(int type, std::uint8_t direction, std::uint16_t address) {
    // Type 0x14 with Read gives ID 4, HDR 0x84, CONTEXT 0 and LEN 8; type 0x20 gives ID 1 and
    // CONTEXT 1.
    ID = (type & 0x10) != 0 ? 4 : 1;
    HDR = static_cast<std::uint8_t>((type & 0x0F) | direction);
    CONTEXT = static_cast<std::uint8_t>((type >> 5) & 0x01);
    ADDR = address;
    LEN = DefaultLength(type, direction, address);
}

HostReport::HostReport(const HostReport& other) : IOReport(other) {}

HostReport& HostReport::operator=(const HostReport& other) {
    if (this != &other) {
        IOReport::operator=(other);
        // The cached bytes described the old fields, so they are dropped with them.
        serialized_.clear();
        valid_ = false;
    }
    return *this;
}

HostReport::HostReport(HostReport&& other) noexcept
    : IOReport(std::move(other)), serialized_(std::move(other.serialized_)), valid_(other.valid_) {
    // The source is left uncached, so its next Serialize rebuilds from whatever fields the move
    // left.
    other.serialized_.clear();
    other.valid_ = false;
}

HostReport& HostReport::operator=(HostReport&& other) noexcept {
    if (this != &other) {
        IOReport::operator=(std::move(other));
        serialized_ = std::move(other.serialized_);
        valid_ = other.valid_;
        other.serialized_.clear();
        other.valid_ = false;
    }
    return *this;
}

HostReport::~HostReport() = default;

// The switch is on the full type, bits 4 and 5 included: a read of 0x04 is 16 bytes, while 0x14 is
// 8.
std::uint16_t HostReport::DefaultLength(int type, std::uint8_t direction, std::uint16_t address) {
    const bool read = (direction & Read) != 0;
    switch (type) {
        case 0x00:
        case 0x03:
        case 0x05:
        case 0x07:
        case 0x08:
        case 0x0C:
        case 0x0F:
        case 0x11:
            return 2;
        case 0x01:
            return 1;
        case 0x04:
        case 0x0A:
        case 0x0B:
            return read ? 16 : 2;
        case 0x06:
        case 0x12:
            return 64;
        case 0x14:
            return 8;
        case 0x20:
        case 0x30:
            // For 0x20 and 0x30 the address picks the length: a write is 1 byte at address 0 and 0
            // elsewhere; a read is 4, 2 or 4 bytes at addresses 0, 1 and 2.
            if (!read) {
                return address == 0 ? 1 : 0;
            }
            switch (address) {
                case 0:
                    return 4;
                case 1:
                    return 2;
                case 2:
                    return 4;
                default:
                    return 0;
            }
        default:
            return 0;
    }
}

const std::vector<std::uint8_t>& HostReport::Serialize() const {
    // Once the cache is valid, later field changes are not seen: the cached bytes are returned
    // unchanged.
    if (valid_) {
        return serialized_;
    }
    serialized_.clear();
    serialized_.push_back(ID);
    serialized_.push_back(HDR);
    serialized_.push_back(CONTEXT);
    AppendLittleEndian(serialized_, LEN, 2);
    AppendLittleEndian(serialized_, ADDR, 2);
    // Only the first kMaxPayload bytes go out; the LEN written above is not adjusted to match.
    const std::size_t n = std::min(DATA.size(), kMaxPayload);
    serialized_.insert(serialized_.end(), DATA.begin(), DATA.begin() + static_cast<std::ptrdiff_t>(n));
    // The CRC covers header and payload and is appended low byte first, so a 2-byte payload makes
    // an 11-byte frame.
    AppendLittleEndian(serialized_, Crc16::Compute(serialized_), 2);
    valid_ = true;
    return serialized_;
}

// ---------------------------------------------------------------------------

DeviceReport::~DeviceReport() = default;

}  // namespace Qel
