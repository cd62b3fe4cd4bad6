/*
 * Implements the simulated device's frame codec: a table-driven CRC-16, host-frame sizing, an
 * incremental host-frame decoder, encoders for device and host frames, and a one-shot device-frame
 * decoder. The incremental decoder skips bytes until one can start a host report and decodes whole
 * frames where they lie. Only a frame cut off by the end of the input is copied into pending_, and
 * later feeds complete it there. Each decoded frame goes into the reused frame_ before the
 * callback sees it. The encoders end every frame with the little-endian Crc16 of all bytes before
 * it, which is the same check both decoders apply.
 */
#include "sim/Frame.h"

#include <algorithm>
#include <array>

namespace QelSim {

namespace {

// Seven bytes: ID, HDR, CONTEXT, two LEN bytes and two ADDR bytes, so LEN sits at offset 3 and
// ADDR at offset 5.
constexpr std::size_t kHeaderSize = kHostHeaderSize;
constexpr std::size_t kCrcSize = 2;

// Low byte first: the bytes 0x34, 0x12 give 0x1234.
std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// Writes the low byte then the high byte, so Le16 reads back what this wrote.
void PutLe16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The CRC covers everything already in `out`, so it must be appended last, after the whole header
// and payload.
void AppendCrc(std::vector<std::uint8_t>& out) {
    PutLe16(out, Crc16(out));
}

}  // namespace

namespace {

// The bitwise division once per byte value: a device answering a stream of
// blocks checks and seals every one of them.
constexpr std::array<std::uint16_t, 256> kCrcByByte = [] {
    // For each byte value, the byte is placed in the top of the register and eight shift steps are
    // run; whenever a bit is shifted out past bit 15, the polynomial 0x8005 is XORed in and the
    // result is cut back to 16 bits.
    std::array<std::uint16_t, 256> table{};
    for (std::uint32_t value = 0; value < 256; ++value) {
        std::uint32_t crc = value << 8;
        for (int bit = 0; bit < 8; ++bit) {
            crc <<= 1;
            if (crc & 0x10000) crc = (crc ^ 0x8005) & 0xFFFF;
        }
        table[value] = static_cast<std::uint16_t>(crc);
    }
    return table;
}();

}  // namespace

std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
    std::uint16_t crc = 0;
    // The top byte of the running CRC XORed with the input byte picks the table entry, which does
    // the same work as eight bitwise steps; the cast drops what crc << 8 pushes above 16 bits.
    // Empty input gives 0.
    for (std::uint8_t b : bytes) crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcByByte[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

std::uint8_t HostFrame::ReportType() const {
    // Only the low nibble of HDR counts, so the read flag 0x80 never changes the type.
    const std::uint8_t nibble = hdr & 0x0F;
    // The firmware channel is the only case with 0x20. For other frames, ID 4 adds 0x10: ID 4 with
    // HDR 0x83 gives 0x13, and ID 1 with HDR 0x05 gives 0x05.
    if (id == 1 && nibble == 0 && context == 1) return 0x20;
    return static_cast<std::uint8_t>((id == 4 ? 0x10 : 0x00) | nibble);
}

std::size_t HostFrameSize(std::span<const std::uint8_t, kHostHeaderSize> header) {
    const bool read = (header[1] & kReadFlag) != 0;
    // A host never puts more than 64 payload bytes on the wire, whatever LEN says.
    const std::size_t payload_size = read ? 0 : std::min<std::size_t>(Le16(&header[3]), kMaxHostPayload);
    // A write with LEN 100 is 7 + 64 + 2 = 73 bytes on the wire; any read is 9.
    return kHeaderSize + payload_size + kCrcSize;
}

namespace {

// One whole host frame's bytes into `frame`.
void DecodeHostFrame(std::span<const std::uint8_t> bytes, HostFrame& frame) {
    // The payload size comes from the length of `bytes`, not from LEN. A write with LEN 100
    // therefore decodes 64 payload bytes, while frame.len keeps 100. `bytes` must hold at least
    // the header and the CRC.
    const std::size_t payload_size = bytes.size() - kHeaderSize - kCrcSize;
    frame.id = bytes[0];
    frame.hdr = bytes[1];
    frame.context = bytes[2];
    frame.len = Le16(&bytes[3]);
    frame.addr = Le16(&bytes[5]);
    frame.payload.assign(bytes.begin() + kHeaderSize,
                         bytes.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + payload_size));
    const std::uint16_t received = Le16(&bytes[kHeaderSize + payload_size]);
    // A bad CRC does not stop the frame from being handed out; crc_ok false is how the corruption
    // shows.
    frame.crc_ok = received == Crc16(bytes.first(kHeaderSize + payload_size));
}

}  // namespace

std::vector<HostFrame> HostFrameDecoder::Feed(std::span<const std::uint8_t> bytes) {
    std::vector<HostFrame> frames;
    // Copies each frame, because the callback's frame is overwritten by the next one.
    Feed(bytes, [&frames](const HostFrame& frame) { frames.push_back(frame); });
    return frames;
}

void HostFrameDecoder::Feed(std::span<const std::uint8_t> bytes, const std::function<void(const HostFrame&)>& each) {
    while (!bytes.empty()) {
        if (!pending_.empty()) {
            // The rest of a frame that began earlier: its header first, to learn its size.
            std::size_t wanted = kHeaderSize;
            // Until seven bytes are held, only the rest of the header is wanted. After that, the
            // full wire size comes from the header.
            if (pending_.size() >= kHeaderSize) wanted = HostFrameSize(std::span(pending_).first<kHeaderSize>());
            // Takes no more than this frame still needs, so bytes of the next frame stay in
            // `bytes`. For example, with 3 pending and 10 fed: 4 are taken to finish the header,
            // then the loop comes back and, for a read, takes 2 more to reach 9.
            const std::size_t take = std::min(wanted - pending_.size(), bytes.size());
            pending_.insert(pending_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            // Loops back so that `wanted` is worked out again from the now complete header.
            if (pending_.size() == kHeaderSize) continue;  // now its size is known
            // All input has been used up and the frame is still short, so it stays pending for the
            // next feed.
            if (pending_.size() < wanted) return;
            DecodeHostFrame(pending_, frame_);
            // pending_ is cleared before the callback runs, so the next frame starts fresh.
            pending_.clear();
            each(frame_);
            continue;
        }
        std::size_t skip = 0;
        while (skip < bytes.size() && !IsHostReportId(bytes[skip])) ++skip;
        // Only bytes skipped while looking for a frame start are counted. Bytes inside a pending
        // frame are never checked for a fresh start.
        skipped_ += skip;
        bytes = bytes.subspan(skip);
        if (bytes.empty()) return;
        // Whole frames are decoded where they lie; only one cut by the end
        // of the bytes is kept for the next feed.
        if (bytes.size() >= kHeaderSize) {
            // Fewer than seven bytes, or a frame that runs past the end of the input, falls
            // through to be kept in pending_.
            const std::size_t total = HostFrameSize(bytes.first<kHeaderSize>());
            if (bytes.size() >= total) {
                DecodeHostFrame(bytes.first(total), frame_);
                bytes = bytes.subspan(total);
                each(frame_);
                continue;
            }
        }
        // Copies the cut-off frame; the pending branch above finishes it on a later feed.
        pending_.assign(bytes.begin(), bytes.end());
        return;
    }
}

std::vector<std::uint8_t> EncodeDeviceFrame(const DeviceFrame& frame) {
    std::vector<std::uint8_t> out;
    // Reserves the exact frame size: header, payload and two CRC bytes.
    out.reserve(kHeaderSize + frame.payload.size() + kCrcSize);
    AppendDeviceFrame(frame.id, frame.hdr, frame.context, frame.addr, frame.payload, out);
    return out;
}

void AppendDeviceFrame(std::uint8_t id, std::uint8_t hdr, std::uint8_t context, std::uint16_t addr,
                       std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
    // The CRC covers only this frame's bytes, starting at `start`, so several frames can be
    // appended one after another into one buffer.
    const std::size_t start = out.size();
    out.push_back(id);
    out.push_back(hdr);
    out.push_back(context);
    // LEN is the payload size cut to 16 bits.
    PutLe16(out, static_cast<std::uint16_t>(payload.size()));
    PutLe16(out, addr);
    out.insert(out.end(), payload.begin(), payload.end());
    PutLe16(out, Crc16(std::span(out).subspan(start)));
}

std::vector<std::uint8_t> EncodeHostFrame(std::uint8_t id, std::uint8_t hdr, std::uint8_t context, std::uint16_t len,
                                          std::uint16_t addr, std::span<const std::uint8_t> payload) {
    // `len` is written as given rather than taken from the payload. The decoder sizes a write's
    // payload from LEN, so the two must agree for the frame to decode as intended.
    std::vector<std::uint8_t> out{id, hdr, context};
    PutLe16(out, len);
    PutLe16(out, addr);
    // A read carries no payload even if one is passed; a write carries at most the first 64 bytes.
    if ((hdr & kReadFlag) == 0) {
        const std::size_t n = std::min(payload.size(), kMaxHostPayload);
        out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
    }
    AppendCrc(out);
    return out;
}

std::optional<DeviceFrame> DecodeDeviceFrame(std::span<const std::uint8_t> bytes, std::size_t* consumed) {
    // Too short for even an empty frame. Unlike host frames, a device frame's LEN has no 64-byte
    // cap.
    if (bytes.size() < kHeaderSize + kCrcSize) return std::nullopt;
    const std::size_t len = Le16(&bytes[3]);
    const std::size_t total = kHeaderSize + len + kCrcSize;
    if (bytes.size() < total) return std::nullopt;
    // A CRC mismatch also gives no frame, and `consumed` is left untouched.
    if (Le16(&bytes[kHeaderSize + len]) != Crc16(bytes.first(kHeaderSize + len))) return std::nullopt;
    DeviceFrame frame;
    frame.id = bytes[0];
    frame.hdr = bytes[1];
    frame.context = bytes[2];
    frame.addr = Le16(&bytes[5]);
    frame.payload.assign(bytes.begin() + kHeaderSize, bytes.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + len));
    // `consumed` is set only on success: header, payload and CRC, for example 11 for a two-byte
    // payload.
    if (consumed) *consumed = total;
    return frame;
}

}  // namespace QelSim
