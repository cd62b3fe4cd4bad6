// What the simulated units answer to each register the host reads, and how
// every answer is framed.
#include <gtest/gtest.h>

#include "sim/Device.h"
#include "tests/sim/SimHost.h"

namespace {

using namespace QelSimTest;
using Bytes = std::vector<std::uint8_t>;

// Every field the cases below read has its own value, so each expected payload traces back to one
// line here. The file-system table holds two identical copies of one entry.
QelSim::Profile TestProfile() {
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.controller_version = QelSim::FirmwareVersion{2, 3, 47, 2018, 11, 20, 14, 30};
    profile.synth_version = QelSim::FirmwareVersion{1, 9, 300, 2001, 2, 3, 4, 5};
    profile.serial = "Ulix31234";
    profile.single_image_points = 100;
    profile.single_image_uuid.fill(0x5A);
    QelSim::FileSystemEntry entry;
    entry.uuid.fill(0x11);
    // The multi-byte fields have distinct bytes so that a wrong byte order shows up in
    // entry_bytes. For example, 0x01020304 must appear there as 04 03 02 01.
    entry.byte_length = 0x01020304;
    entry.points = 7;
    entry.word_a = 0xAABBCCDD;
    entry.word_b = 9;
    entry.kind = 3;
    entry.name = "waveform";
    profile.file_system = {entry, entry};
    return profile;
}

Bytes Repeat(std::size_t n, std::uint8_t value) {
    return Bytes(n, value);
}

// Joins the parts in list order; an empty list gives an empty vector.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The payload is compared only when rejected is false.
struct RegisterCase {
    const char* what;
    Bytes request;
    bool rejected;
    Bytes payload;
};

TEST(SimRegisters, EachRegisterAnswersAsTheHostReadsIt) {
    // One table entry is 49 bytes: 16 uuid bytes, then four little-endian 32-bit words
    // (byte_length, points, word_a, word_b), then the kind byte, then a 16-byte name field holding
    // "waveform" followed by 8 zeros. That makes 16 + 16 + 1 + 16 = 49, the length the entry read
    // asks for.
    const Bytes entry_bytes = Concat({Repeat(16, 0x11),
                                      {0x04, 0x03, 0x02, 0x01},
                                      {7, 0, 0, 0},
                                      {0xDD, 0xCC, 0xBB, 0xAA},
                                      {9, 0, 0, 0},
                                      {3},
                                      {'w', 'a', 'v', 'e', 'f', 'o', 'r', 'm'},
                                      Repeat(8, 0)});
    // Read gives type 0x15 context 0 by default, so the table reads pass contexts 4 and 2
    // explicitly, and context 3 is refused. Type 0x20 gets context 1 by default. The synthesiser's
    // 1.9.300 of 2001-02-03 04:05 packs like the controller's version, each word little-endian:
    // 0x0109, then 300 = 0x012C, then 0x0243 (year 1 in the top seven bits, month 2 in the next
    // four, day 3 in the low five), then 0x0405. The image size {0, 0, 1, 0} reads as 65536. The
    // EEPROM case runs from 0xFFF0 over 64 bytes to 0x1002F, beyond any 16-bit address.
    const RegisterCase cases[] = {
        {"controller magic", Read(0x11, 0, 2), false, {0x0F, 0xC5}},
        // 2.3.47 built 2018-11-20 14:30: 0x0203, 47, 0x2574, 0x0E1E.
        {"controller version", Read(0x11, 5, 8), false, {0x03, 0x02, 47, 0, 0x74, 0x25, 0x1E, 0x0E}},
        {"single-image point count", Read(0x11, 48, 2), false, {100, 0}},
        {"single-image uuid", Read(0x11, 56, 16), false, Repeat(16, 0x5A)},
        {"synthesiser magic", Read(0x07, 0, 2), false, {0x0F, 0xC5}},
        {"synthesiser version", Read(0x07, 5, 8), false, {0x09, 0x01, 0x2C, 0x01, 0x43, 0x02, 0x05, 0x04}},
        {"file-system count", Read(0x15, 0, 2, 4), false, {2, 0}},
        {"file-system entry", Read(0x15, 1, 49, 2), false, entry_bytes},
        {"memory-transfer set-up past the table", Read(0x15, 40, 49, 2), false, {}},
        {"serial number", Read(0x13, 0, 16), false,
         Concat({{'U', 'l', 'i', 'x', '3', '1', '2', '3', '4'}, Repeat(7, 0)})},
        {"EEPROM table head", Read(0x02, 0x200, 4), false, {0x0F, 0xC5, 1, 1}},
        {"closing report", Write(0x19, 0, {0, 0, 0, 0}), false, {}},
        {"chunk set-up", Write(0x14, 0, Repeat(8, 1)), false, {}},
        {"image size", Read(0x20, 2, 4), false, {0, 0, 1, 0}},
        {"unknown controller register", Read(0x11, 3, 2), true, {}},
        {"write to a read-only register", Write(0x11, 0, {1, 2}), true, {}},
        {"unknown report type", Read(0x0A, 0, 16), true, {}},
        {"file-system table in another context", Read(0x15, 0, 2, 3), true, {}},
        {"EEPROM read past its end", Read(0x02, 0xFFF0, 64, 0), true, {}},
        {"upgrade channel, unknown address", Read(0x20, 7, 0), true, {}},
        {"upgrade channel, unknown command", Write(0x20, 0, {9}), true, {}},
    };
    // One device answers every case in turn, which is why the counters checked after the loop
    // equal the number of cases.
    QelSim::Device device(TestProfile());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto answer = Ask(device, c.request);
        // Ask already fails on more than one frame or undecoded bytes. An ASSERT here ends the
        // whole test, not just this case.
        ASSERT_TRUE(answer);
        EXPECT_EQ(IsRejected(*answer), c.rejected);
        // A rejection gets no payload check. An accepted answer must also carry the acknowledge
        // bits (0x40 set, 0x10 clear) and exactly the expected bytes.
        if (!c.rejected) {
            EXPECT_TRUE(IsAcknowledged(*answer));
            EXPECT_EQ(answer->payload, c.payload);
        }
        // Every answer echoes the request's type nibble, CONTEXT and ADDR.
        EXPECT_EQ(answer->hdr & 0x0F, c.request[1] & 0x0F);
        EXPECT_EQ(answer->context, c.request[2]);
        // ADDR sits little-endian in request bytes 5 and 6. For example, Read(0x02, 0x200, 4) puts
        // 0x00 then 0x02 there.
        EXPECT_EQ(answer->addr, c.request[5] | c.request[6] << 8);
    }
    // Rejected reports are counted and answered too, so both counters equal all 21 cases.
    EXPECT_EQ(device.GetCounters().messages, std::size(cases));
    EXPECT_EQ(device.GetCounters().answers, std::size(cases));
}

// Data-carrying reads, acknowledged writes and rejections each come back under their own frame ID.
TEST(SimRegisters, AnswersCarryTheIdOfTheirKind) {
    QelSim::Device device(TestProfile());
    EXPECT_EQ(Ask(device, Read(0x11, 0, 2))->id, QelSim::kIdData);
    EXPECT_EQ(Ask(device, Write(0x19, 0, {0, 0, 0, 0}))->id, QelSim::kIdAcknowledge);
    EXPECT_EQ(Ask(device, Read(0x0A, 0, 2))->id, QelSim::kIdRejected);
}

// Flipping one bit of the last byte makes the first report fail its check, which bad_crc counts.
// The device still answers it with a rejection rather than staying silent, so the second answer
// lines up with the second report.
TEST(SimRegisters, HostReportWithBadCrcIsRejectedSoMatchingStaysInOrder) {
    QelSim::Device device(TestProfile());
    Bytes broken = Read(0x11, 0, 2);
    broken.back() ^= 0x40;
    Bytes stream = broken;
    const Bytes good = Read(0x07, 0, 2);
    stream.insert(stream.end(), good.begin(), good.end());
    // Both reports arrive as one stream, so the device has to find the good frame right after the
    // broken one.
    const auto outputs = device.Consume(stream);
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_TRUE(IsRejected(*QelSim::DecodeDeviceFrame(outputs[0].bytes)));
    EXPECT_EQ(QelSim::DecodeDeviceFrame(outputs[1].bytes)->payload, (Bytes{0x0F, 0xC5}));
    EXPECT_EQ(device.GetCounters().bad_crc, 1u);
}

TEST(SimRegisters, EveryPresetAnswersItsOwnMagicNumbers) {
    // Each number is the little-endian word of a two-byte read. For example, ulix3's 50447 arrives
    // as 0x0F, 0xC5, the same bytes the register table expects from the test profile.
    const std::pair<const char*, std::pair<int, int>> expected[] = {
        {"ulix3", {50447, 50447}},     {"qel4-lite", {1193, 51195}}, {"qel4b-liteb", {47596, 61075}},
        {"qel4b-pro", {44332, 53399}}, {"qeli-pro", {44332, 19459}}, {"qeliai-pro", {44332, 38909}},
        {"unknown", {4660, 4661}},
    };
    // The table must cover every preset and nothing more, with ulix3 listed first.
    ASSERT_EQ(QelSim::ProfileNames().size(), std::size(expected));
    EXPECT_EQ(QelSim::ProfileNames().front(), "ulix3");
    for (const auto& [name, magic] : expected) {
        SCOPED_TRACE(name);
        const auto profile = QelSim::ProfileByName(name);
        ASSERT_TRUE(profile);
        QelSim::Device device(*profile);
        EXPECT_EQ(Le(Ask(device, Read(0x11, 0, 2))->payload), static_cast<std::uint32_t>(magic.first));
        EXPECT_EQ(Le(Ask(device, Read(0x07, 0, 2))->payload), static_cast<std::uint32_t>(magic.second));
        // Only the upgradable combined board opens its upgrade channel.
        EXPECT_EQ(IsRejected(*Ask(device, Read(0x20, 0, 4))), std::string(name) != "ulix3");
        // The EEPROM table starts with the synthesiser's own magic number.
        EXPECT_EQ(Le(Ask(device, Read(0x02, 0x200, 2))->payload), static_cast<std::uint32_t>(magic.second));
    }
    // An unknown name yields an empty result rather than a fallback profile.
    EXPECT_FALSE(QelSim::ProfileByName("nonesuch"));
}

TEST(SimRegisters, MemoryTransferBlocksAreStoredAndReadBack) {
    QelSim::Device device(TestProfile());
    Bytes block(64);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i);
    // Context 0x01 and address 0x0003 together key the block as 0x10003, with the context in the
    // bits above the 16-bit address.
    EXPECT_TRUE(IsAcknowledged(*Ask(device, Write(0x12, 0x0003, block, 0x01))));
    EXPECT_EQ(device.MemoryBlock(0x10003), block);
    EXPECT_EQ(Ask(device, Read(0x12, 0x0003, 64, 0x01))->payload, block);
    // The next address is a separate block that was never written, so it reads back as 64 zeros.
    // Addresses number whole blocks, not bytes.
    EXPECT_EQ(Ask(device, Read(0x12, 0x0004, 64, 0x01))->payload, Bytes(64, 0));
}

}  // namespace
