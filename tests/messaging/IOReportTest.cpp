/*
 * Tests the report layer: the 16-bit CRC, host report serialization and the header fields derived
 * from report type and direction, the byte-wise DeviceReport decoder and its status bits, and the
 * payload accessors and dump that both report kinds share. A host report is built from type,
 * direction and address, optionally given a payload, and serialized as a 7-byte header, at most 64
 * payload bytes and two CRC bytes, low byte first; the expected wire images are fixed tables. A
 * DeviceReport is fed one byte at a time through Decode, and its Result moves from idle through
 * in-progress to OK or an error and then stays there. Copies are checked to keep decoder state but
 * to rebuild serialized bytes from their own fields.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "messaging/IOReport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Qel::DeviceReport;
using Qel::HostReport;

// Feeds every byte to a fresh decoder and returns it in whatever state it reached, so callers
// check Result themselves.
DeviceReport DecodeAll(const Bytes& bytes) {
    DeviceReport r;
    for (std::uint8_t b : bytes) {
        r.Decode(b);
    }
    return r;
}

TEST(Crc16Test, CheckValueAndKnownFrames) {
    const std::string digits = "123456789";
    // The nine ASCII digits must give the fixed check value 0xFEE8, and no input must give 0.
    EXPECT_EQ(Qel::Crc16::Compute(Bytes(digits.begin(), digits.end())), 0xFEE8);
    EXPECT_EQ(Qel::Crc16::Compute(Bytes{}), 0x0000);

    // Building over a byte queue consumes it.
    Bytes queue(digits.begin(), digits.end());
    // The constructor that takes a byte queue drains it while computing, leaving the queue empty.
    EXPECT_EQ(Qel::Crc16(queue).Value(), 0xFEE8);
    EXPECT_TRUE(queue.empty());
}

// Wire images of host reports, from the device protocol's own examples.
struct SerializeCase {
    const char* name;
    int type;
    std::uint8_t direction;
    std::uint16_t address;
    // Any value of 0 or more replaces LEN after the payload is set.
    int len_override;  // -1: keep the type's default LEN
    Bytes payload;
    Bytes wire;
};

// Lets gtest print the case name instead of raw struct bytes in failure messages.
[[maybe_unused]] void PrintTo(const SerializeCase& c, std::ostream* os) {
    *os << c.name;
}

class HostReportSerialize : public ::testing::TestWithParam<SerializeCase> {};

TEST_P(HostReportSerialize, WireBytes) {
    const SerializeCase& c = GetParam();
    HostReport r(c.type, c.direction, c.address);
    // Only cases with bytes get a payload, so read cases keep their default LEN and an empty DATA.
    if (!c.payload.empty()) {
        r.SetPayload(c.payload);
    }
    if (c.len_override >= 0) {
        // Applied after SetPayload so it wins over the length the payload set; in
        // SerialNumberRead, LEN 16 goes out as 0x10 at wire index 3 although no payload follows.
        r.LEN = static_cast<std::uint16_t>(c.len_override);
    }
    EXPECT_EQ(r.Serialize(), c.wire);
}

// Each instance is named after its case, for example
// Vectors/HostReportSerialize.WireBytes/ClosingReport.
INSTANTIATE_TEST_SUITE_P(Vectors, HostReportSerialize,
                         ::testing::Values(SerializeCase{"SerialNumberRead",
                                                         0x13,
                                                         HostReport::Read,
                                                         0,
                                                         16,
                                                         {},
                                                         {0x04, 0x83, 0x00, 0x10, 0x00, 0x00, 0x00, 0xCE, 0xCC}},
                                           SerializeCase{"ClosingReport",
                                                         0x19,
                                                         HostReport::Write,
                                                         0,
                                                         -1,
                                                         {0, 0, 0, 0},
                                                         {0x04, 0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                          0x00, 0xA5, 0xF5}},
                                           SerializeCase{"UpgradeStatusRead",
                                                         0x20,
                                                         HostReport::Read,
                                                         0,
                                                         -1,
                                                         {},
                                                         {0x01, 0x80, 0x01, 0x04, 0x00, 0x00, 0x00, 0xE0, 0x51}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostReportTest, ClosingReportHelperMatchesWireImage) {
    // The engine's closing report is the one every transport sends on Disconnect.
    HostReport closing(0x19, HostReport::Write, 0);
    // One zero dword is four zero bytes, which gives the same frame as the ClosingReport case with
    // payload {0, 0, 0, 0}.
    closing.SetPayloadDwords({0U});
    EXPECT_EQ(closing.Serialize(),
              (Bytes{0x04, 0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5, 0xF5}));
}

struct HeaderCase {
    int type;
    std::uint8_t direction;
    std::uint16_t address;
    std::uint8_t id, hdr, context;
    std::uint16_t len;
};

[[maybe_unused]] void PrintTo(const HeaderCase& c, std::ostream* os) {
    *os << "type " << c.type << " dir " << int{c.direction} << " addr " << c.address;
}

class HostReportHeader : public ::testing::TestWithParam<HeaderCase> {};

// Only the constructor runs, so ID, HDR, CONTEXT and LEN come from type, direction and address
// alone.
TEST_P(HostReportHeader, FromReportType) {
    const HeaderCase& c = GetParam();
    const HostReport r(c.type, c.direction, c.address);
    EXPECT_EQ(r.ID, c.id);
    EXPECT_EQ(r.HDR, c.hdr);
    EXPECT_EQ(r.CONTEXT, c.context);
    EXPECT_EQ(r.LEN, c.len);
    EXPECT_EQ(r.ADDR, c.address);
    EXPECT_TRUE(r.DATA.empty());
}

constexpr std::uint8_t R = HostReport::Read;
constexpr std::uint8_t W = HostReport::Write;

// Each row lists type, direction and address, then the expected ID, HDR, CONTEXT and LEN. A read
// sets the top bit of HDR and a write leaves it clear, so type 0x04 gives 0x84 for a read and 0x04
// for a write. For type 0x20 the read length also depends on the address: 4, 2, 4 and 0 for
// addresses 0, 1, 2 and 7.
INSTANTIATE_TEST_SUITE_P(
    Types, HostReportHeader,
    ::testing::Values(HeaderCase{0x00, W, 0, 1, 0x00, 0, 2}, HeaderCase{0x01, W, 0, 1, 0x01, 0, 1},
                      HeaderCase{0x02, R, 0x200, 1, 0x82, 0, 0}, HeaderCase{0x04, R, 0, 1, 0x84, 0, 16},
                      HeaderCase{0x04, W, 0, 1, 0x04, 0, 2}, HeaderCase{0x06, R, 0, 1, 0x86, 0, 64},
                      HeaderCase{0x07, R, 0, 1, 0x87, 0, 2}, HeaderCase{0x0B, R, 0, 1, 0x8B, 0, 16},
                      HeaderCase{0x0D, W, 0, 1, 0x0D, 0, 0}, HeaderCase{0x11, R, 0, 4, 0x81, 0, 2},
                      HeaderCase{0x12, W, 5, 4, 0x02, 0, 64}, HeaderCase{0x13, R, 0, 4, 0x83, 0, 0},
                      HeaderCase{0x14, R, 0, 4, 0x84, 0, 8}, HeaderCase{0x15, W, 0, 4, 0x05, 0, 0},
                      HeaderCase{0x19, W, 0, 4, 0x09, 0, 0}, HeaderCase{0x20, R, 0, 1, 0x80, 1, 4},
                      HeaderCase{0x20, R, 1, 1, 0x80, 1, 2}, HeaderCase{0x20, R, 2, 1, 0x80, 1, 4},
                      HeaderCase{0x20, R, 7, 1, 0x80, 1, 0}, HeaderCase{0x20, W, 0, 1, 0x00, 1, 1},
                      HeaderCase{0x20, W, 3, 1, 0x00, 1, 0}, HeaderCase{0x21, W, 0, 1, 0x01, 1, 0},
                      HeaderCase{0x30, R, 0, 4, 0x80, 1, 4}, HeaderCase{0x30, W, 0, 4, 0x00, 1, 1},
                      HeaderCase{0x3F, W, 0, 4, 0x0F, 1, 0}, HeaderCase{0xFF, R, 0, 4, 0x8F, 1, 0}));

TEST(HostReportTest, PayloadBeyond64BytesIsNotSent) {
    HostReport r(0x12, HostReport::Write, 0);
    // Each byte equals its index, so a wire byte shows which payload byte it came from.
    Bytes payload(70);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i);
    }
    r.SetPayload(payload);
    const Bytes& wire = r.Serialize();
    // Only the first 64 of the 70 payload bytes are sent: 7 header bytes plus 64 plus 2 CRC bytes.
    ASSERT_EQ(wire.size(), 7u + 64u + 2u);
    EXPECT_EQ(wire[3], 70);  // LEN is sent as stored
    // The last payload byte on the wire sits at 7 + 63 and holds payload[63], which is 63.
    EXPECT_EQ(wire[7 + 63], 63);
    // The CRC covers exactly the 71 bytes sent, header and truncated payload, and is stored low
    // byte at 71 and high byte at 72.
    const std::uint16_t crc = Qel::Crc16::Compute(std::span(wire.data(), 71));
    EXPECT_EQ(wire[71], crc & 0xFF);
    EXPECT_EQ(wire[72], crc >> 8);
}

TEST(HostReportTest, SerializationIsCachedAndCopiesStartAfresh) {
    HostReport original(0x11, HostReport::Read, 0);
    // The first Serialize stores the bytes; later calls return them unchanged.
    const Bytes first = original.Serialize();

    original.ADDR = 9;  // too late: the cache is never invalidated
    EXPECT_EQ(original.Serialize(), first);

    // The copy does not carry the stored bytes, so the new ADDR 9 shows up at wire index 5, the
    // address's low byte.
    HostReport copy(original);  // serializes from its own fields
    EXPECT_EQ(copy.Serialize()[5], 9);

    HostReport assigned;
    // Assignment drops the stored bytes too, so a change made after it still reaches the wire.
    assigned = original;
    assigned.ADDR = 7;
    EXPECT_EQ(assigned.Serialize()[5], 7);
}

TEST(DeviceReportTest, DecodesDeviceFrame) {
    // A well-formed frame with a matching CRC: LEN 2, and payload bytes 0x34 0x12 read as the
    // little-endian word 0x1234.
    const DeviceReport r = DecodeAll({0x05, 0x49, 0x00, 0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x21, 0x46});
    EXPECT_EQ(r.Result(), Qel::DECODE_OK);
    EXPECT_TRUE(r.IsComplete());
    EXPECT_EQ(r.ID, 0x05);
    EXPECT_EQ(r.HDR, 0x49);
    EXPECT_EQ(r.LEN, 2);
    EXPECT_EQ(r.PayloadWord(), 0x1234);
    EXPECT_TRUE(r.Accepted());
    EXPECT_FALSE(r.InterlockAlarm());
}

TEST(DeviceReportTest, CrcCoversTheIdByte) {
    // This is the ClosingReport wire image with the ID changed from 0x04 to 0x05; its CRC was
    // computed with 0x04, so the CRC error shows that the ID byte is inside the CRC.
    const DeviceReport r = DecodeAll({0x05, 0x09, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA5, 0xF5});
    EXPECT_EQ(r.Result(), Qel::DECODE_CRC_ERROR);
    EXPECT_TRUE(r.IsComplete());
    EXPECT_TRUE(r.HasCrcError());
    EXPECT_EQ(r.LEN, 4);  // what arrived stays visible
    EXPECT_EQ(r.DATA.size(), 4u);
}

TEST(DeviceReportTest, GarbageBeforeFrameThenFrameDecodes) {
    DeviceReport r;
    // 0x00 and then 0x41 each give unexpected-char, while 0x05 starts a frame, so the decoder
    // skips leading bytes and keeps going.
    r.Decode(0x00);
    EXPECT_EQ(r.Result(), Qel::DECODE_UNEXPECTED_CHAR);
    EXPECT_TRUE(r.HasUnexpectedChar());
    r.Decode(0x41);
    EXPECT_EQ(r.Result(), Qel::DECODE_UNEXPECTED_CHAR);
    r.Decode(0x05);
    EXPECT_EQ(r.Result(), Qel::DECODE_IN_PROGRESS);
    for (std::uint8_t b : {0x49, 0x00, 0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x21, 0x46}) {
        r.Decode(b);
    }
    EXPECT_EQ(r.Result(), Qel::DECODE_OK);
    EXPECT_EQ(r.PayloadWord(), 0x1234);
}

TEST(DeviceReportTest, ZeroLengthFrameGoesStraightToCrc) {
    // LEN bytes at indexes 3 and 4 are zero, so there is no payload phase, and ADDR at indexes 5
    // and 6 is 7. The CRC is computed over these seven bytes and only its low byte is appended,
    // which leaves the decoder waiting.
    Bytes frame = {0x49, 0x40, 0x00, 0x00, 0x00, 0x07, 0x00};
    const std::uint16_t crc = Qel::Crc16::Compute(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    DeviceReport r = DecodeAll(frame);
    EXPECT_EQ(r.Result(), Qel::DECODE_IN_PROGRESS);  // one CRC byte still missing
    r.Decode(static_cast<std::uint8_t>(crc >> 8));
    EXPECT_EQ(r.Result(), Qel::DECODE_OK);
    EXPECT_EQ(r.ADDR, 7);
    EXPECT_TRUE(r.DATA.empty());
}

TEST(DeviceReportTest, FinishedDecoderIgnoresFurtherBytes) {
    DeviceReport r = DecodeAll({0x05, 0x49, 0x00, 0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x21, 0x46});
    // A copy taken when decoding is finished, to compare against after more bytes are fed.
    const DeviceReport before = r;
    for (std::uint8_t b : {0x02, 0x41, 0x00, 0x01, 0x00, 0x09, 0x00, 0x77, 0x00, 0x00}) {
        r.Decode(b);
    }
    // Bytes that would form a whole new frame change none of the header, data or result once a
    // frame is done.
    EXPECT_EQ(r.Header(), before.Header());
    EXPECT_EQ(r.DATA, before.DATA);
    EXPECT_EQ(r.Result(), Qel::DECODE_OK);
}

TEST(DeviceReportTest, HeaderVisibleWhilePayloadArrivesAndCopiesKeepState) {
    // LEN 300: the decoder sets no upper bound on the length.
    DeviceReport r = DecodeAll({0x02, 0x40, 0x00, 0x2C, 0x01, 0x00, 0x00, 0xAA});
    EXPECT_EQ(r.LEN, 300);
    EXPECT_EQ(r.DATA.size(), 1u);
    EXPECT_EQ(r.Result(), Qel::DECODE_IN_PROGRESS);

    // The copy and the original are independent: feeding 299 bytes to the copy leaves r holding
    // one.
    DeviceReport copy = r;  // carries on from the same point
    for (int i = 0; i < 299; ++i) {
        copy.Decode(0xBB);
    }
    EXPECT_EQ(copy.DATA.size(), 300u);
    EXPECT_EQ(r.DATA.size(), 1u);
    // Any two bytes end the frame, since IsComplete is also true on a CRC error, so these zeros
    // need not be the right CRC.
    copy.Decode(0x00);
    copy.Decode(0x00);
    EXPECT_TRUE(copy.IsComplete());
}

TEST(DeviceReportTest, HdrStatusBits) {
    struct Case {
        std::uint8_t hdr;
        bool accepted, interlock, fault, rejected, not_acknowledged;
    };
    // By the table, 0x40 alone gives accepted, 0x20 gives rejected and neither gives not
    // acknowledged; adding 0x10 to 0x49 gives fault and no longer accepted, and adding 0x80 gives
    // the interlock alarm while it stays accepted.
    for (const Case& c : {Case{0x49, true, false, false, false, false}, Case{0x29, false, false, false, true, false},
                          Case{0x09, false, false, false, false, true}, Case{0x59, false, false, true, false, false},
                          Case{0xC9, true, true, false, false, false}}) {
        // HDR is set directly without decoding, so the status bits depend on HDR alone.
        DeviceReport r;
        r.HDR = c.hdr;
        SCOPED_TRACE(c.hdr);
        EXPECT_EQ(r.Accepted(), c.accepted);
        EXPECT_EQ(r.InterlockAlarm(), c.interlock);
        EXPECT_EQ(r.FaultBit(), c.fault);
        EXPECT_EQ(r.Rejected(), c.rejected);
        EXPECT_EQ(r.NotAcknowledged(), c.not_acknowledged);
    }
}

TEST(IOReportTest, PayloadAccessors) {
    Qel::IOReport r;
    // A default report has ID 0xFF.
    EXPECT_EQ(r.ID, 0xFF);

    // LEN follows the payload size, here 5. PayloadText ends at the '-', giving "A12".
    // PayloadWords pairs bytes little-endian and drops an odd last byte: 'A','1' give 0x3141,
    // '2','-' give 0x2D32, and 'x' is dropped.
    r.SetPayload({'A', '1', '2', '-', 'x'});
    EXPECT_EQ(r.LEN, 5);
    EXPECT_EQ(r.PayloadText(), "A12");
    EXPECT_EQ(r.PayloadWords(), (std::vector<std::uint16_t>{0x3141, 0x2D32}));

    r.SetPayload({'Q', 'e', 'l', '7'});
    EXPECT_EQ(r.PayloadText(), "Qel7");

    // Three bytes are too few for a dword, which reads as 0, while the word takes the first two
    // bytes little-endian as 0x0201; a single byte reads as word 0.
    r.SetPayload({1, 2, 3});
    EXPECT_EQ(r.PayloadDword(), 0u);
    EXPECT_EQ(r.PayloadWord(), 0x0201);
    r.SetPayload({1});
    EXPECT_EQ(r.PayloadWord(), 0);

    // Each dword is stored as four little-endian bytes, and LEN becomes 8.
    r.SetPayloadDwords({0x11223344U, 5U});
    EXPECT_EQ(r.DATA, (Bytes{0x44, 0x33, 0x22, 0x11, 0x05, 0x00, 0x00, 0x00}));
    EXPECT_EQ(r.LEN, 8);
    EXPECT_EQ(r.PayloadDword(), 0x11223344U);

    r.SetPayloadWord(0xBEEF);
    EXPECT_EQ(r.DATA, (Bytes{0xEF, 0xBE}));
    EXPECT_EQ(r.LEN, 2);

    // Only DATA is cleared; LEN is left as it was.
    r.ClearPayload();
    EXPECT_TRUE(r.DATA.empty());
    EXPECT_EQ(r.LEN, 2);  // left alone

    // The header fields go in the order ID, HDR, CONTEXT, LEN, ADDR, the same order DumpLayout
    // passes them.
    r.SetHeader({0x05, 0x49, 0x01, 0x10, 0x0200});
    EXPECT_EQ(r.Header(), (Qel::ReportHeader{0x05, 0x49, 0x01, 0x10, 0x0200}));
}

TEST(IOReportTest, DumpLayout) {
    Qel::IOReport r;
    r.SetHeader({0x05, 0x49, 0x00, 0, 0x1234});
    Bytes data(20);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i);
    }
    r.SetPayload(data);
    // Header values print as two hex digits and ADDR as four, so LEN 20 shows as 14. The DATA line
    // holds 17 bytes after its label before breaking, and every byte is followed by a space.
    EXPECT_EQ(r.DumpText(),
              "ID: 05   HDR: 49   CONTEXT: 00   ADDR: 1234   LEN: 14\n"
              "DATA: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 \n"
              "11 12 13 ");

    r.SetPayload(Bytes(17, 0xAB));  // exactly one full first line: no trailing break
    const std::string text = r.DumpText();
    EXPECT_EQ(text.back(), ' ');
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

    r.SetPayload({});
    std::ostringstream out;
    r.Dump(out);
    // SetPayload({}) sets LEN to 0, so the dump ends at the DATA label.
    EXPECT_EQ(out.str(), "ID: 05   HDR: 49   CONTEXT: 00   ADDR: 1234   LEN: 00\nDATA: ");
}

}  // namespace
