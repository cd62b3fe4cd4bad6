// The descriptor parser on hand-made tables: the sizes and choices the
// layer derives from them, and tables that must be refused without reading
// past their bytes.
#include <gtest/gtest.h>

#include "tests/usb/DescriptorBytes.h"
#include "usb/UsbDescriptors.h"

namespace {

using namespace Qel;
using QelTest::Bytes;
using QelTest::ConfigBytes;

// Only the attributes and wMaxPacketSize are set; every other field keeps its default.
EndpointDescriptor Endpoint(std::uint8_t attributes, std::uint16_t max_packet) {
    EndpointDescriptor e;
    e.attributes = attributes;
    e.max_packet_size = max_packet;
    return e;
}

// Takes the endpoint by value and returns a copy with the companion marked present.
EndpointDescriptor WithCompanion(EndpointDescriptor e, std::uint8_t burst, std::uint8_t attributes) {
    e.has_companion = true;
    e.companion.max_burst = burst;
    e.companion.attributes = attributes;
    return e;
}

TEST(UsbDescriptors, EffectivePacketSizes) {
    struct Case {
        const char* what;
        EndpointDescriptor endpoint;
        std::uint32_t expected;
    };
    // The low 11 bits of the packet size are bytes and bits 11 and 12 count extra transactions:
    // 0x1400 is 1024 × (2 + 1) = 3072, and 0xE200 keeps only 512. A companion multiplies by burst
    // + 1, and for isochronous endpoints also by the mult in its attributes + 1; a bulk endpoint's
    // attributes are stream bits and are ignored. The last case keeps both factors: 3072 × 2 =
    // 6144.
    const Case cases[] = {
        {"full-speed bulk", Endpoint(kEndpointBulk, 64), 64},
        {"high-bandwidth interrupt, two extra transactions", Endpoint(kEndpointInterrupt, 0x1400), 3072},
        {"one extra transaction", Endpoint(kEndpointIsochronous, 0x0C00), 2048},
        {"bits above 12 are not size", Endpoint(kEndpointBulk, 0xE200), 512 * 1},
        {"SuperSpeed bulk, burst 15", WithCompanion(Endpoint(kEndpointBulk, 1024), 15, 0), 16384},
        {"bulk ignores the companion's stream bits", WithCompanion(Endpoint(kEndpointBulk, 1024), 0, 0x1F), 1024},
        {"SuperSpeed isochronous, burst 2, mult 2", WithCompanion(Endpoint(kEndpointIsochronous, 1024), 2, 2),
         1024 * 3 * 3},
        {"companion on a high-bandwidth size", WithCompanion(Endpoint(kEndpointInterrupt, 0x1400), 1, 0), 6144},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EffectivePacketSize(c.endpoint), c.expected) << c.what;
    }
}

TEST(UsbDescriptors, ControlTimeoutInWholeSeconds) {
    // Whole seconds rounded down, except that any nonzero value below 1000 ms gives 1, so a short
    // timeout never becomes 0; only 0 stays 0.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0}, {1, 1}, {500, 1}, {999, 1}, {1000, 1}, {1999, 1}, {2500, 2}, {10000, 10},
    };
    for (const auto& [ms, seconds] : cases) {
        EXPECT_EQ(ControlTimeoutSeconds(ms), seconds) << ms << " ms";
    }
}

TEST(UsbDescriptors, LanguageChoice) {
    struct Case {
        Bytes string_zero;
        std::uint16_t expected;
    };
    // 0x0409 is chosen when it is listed, and otherwise the first id. An empty list or empty bytes
    // give 0, and a length byte that claims more than is held still yields the one whole id
    // present.
    const Case cases[] = {
        {QelTest::LanguageBytes({0x0407, 0x0409}), 0x0409},
        {QelTest::LanguageBytes({0x0407}), 0x0407},
        {QelTest::LanguageBytes({0x0407, 0x040C}), 0x0407},
        {QelTest::LanguageBytes({}), 0},
        {{}, 0},
        {{6, 0x03, 0x07, 0x04}, 0x0407},  // claims more than it holds
        {{4, 0x02, 0x09, 0x04}, 0},       // not a string descriptor
        {{3, 0x03, 0x09, 0x04}, 0},       // odd length: no whole id
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ChooseLanguageId(c.string_zero), c.expected);
    }
}

TEST(UsbDescriptors, StringTextStopsAtItsOwnLengthAndTheBytesGiven) {
    EXPECT_EQ(StringDescriptorText(QelTest::StringBytes(u"ABC123")), u"ABC123");
    // The descriptor's own length 6 leaves room for two characters, so "C" is never read.
    EXPECT_EQ(StringDescriptorText(Bytes{6, 0x03, 'A', 0, 'B', 0, 'C', 0}), u"AB");
    // Only five bytes are given, so a single whole character follows the two header bytes.
    EXPECT_EQ(StringDescriptorText(Bytes{12, 0x03, 'A', 0, 'B'}), u"A");
    EXPECT_EQ(StringDescriptorText(Bytes{2, 0x03}), u"");
    // A length of 0 gives empty text, even though a character follows.
    EXPECT_EQ(StringDescriptorText(Bytes{0, 0x03, 'A', 0}), u"");
}

TEST(UsbDescriptors, DeviceDescriptor) {
    // The arguments set bcdUSB, bMaxPacketSize0 and the configuration count; the vendor, product
    // and serial index checked below come from DeviceDescriptorBytes. The packet size stays the
    // raw 9 and is not treated as an exponent.
    const auto d = ParseDeviceDescriptor(QelTest::DeviceDescriptorBytes(0x0320, 9, 2));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->UsbMajorVersion(), 3);
    EXPECT_EQ(d->max_packet_size0, 9);
    EXPECT_EQ(d->vendor_id, 0x1234);
    EXPECT_EQ(d->product_id, 0x5678);
    EXPECT_EQ(d->serial_number_index, 3);
    EXPECT_EQ(d->configuration_count, 2);

    // One byte short of a full device descriptor is refused, and so is a correct length carrying
    // the configuration type byte.
    Bytes short_one = QelTest::DeviceDescriptorBytes(0x0200, 64, 1);
    short_one.pop_back();
    EXPECT_FALSE(ParseDeviceDescriptor(short_one));
    Bytes wrong_type = QelTest::DeviceDescriptorBytes(0x0200, 64, 1);
    wrong_type[1] = 0x02;
    EXPECT_FALSE(ParseDeviceDescriptor(wrong_type));
}

TEST(UsbDescriptors, ConfigurationWithSettingsEndpointsAndCompanions) {
    // Three settings: interface 0 alternates 0 and 1 and interface 1 alternate 0; the
    // class-specific descriptor between them belongs to none of them.
    const Bytes table = ConfigBytes()
                            .Interface(0, 0, 0xFF, 0)
                            .Raw({5, 0x24, 1, 2, 3})  // class-specific: skipped
                            .QelInterface(0, 1)
                            .Interface(1, 0, 0x08, 1)
                            .Endpoint(0x84, kEndpointBulk, 512)
                            .Get();
    // true reads SuperSpeed companions; the USB 2 parse below passes false on the same bytes.
    const auto config = ParseConfiguration(table, true);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->total_length, table.size());
    ASSERT_EQ(config->settings.size(), 3u);
    EXPECT_EQ(config->AltSettingCount(0), 2);
    EXPECT_EQ(config->AltSettingCount(1), 1);
    const InterfaceSetting* qel = config->Find(0, 1);
    ASSERT_NE(qel, nullptr);
    // QelInterface is expected to yield five endpoints, the first with a companion and the last
    // interrupt endpoint 0x83; the plain Endpoint in settings[2] has no companion.
    ASSERT_EQ(qel->endpoints.size(), 5u);
    EXPECT_TRUE(qel->endpoints[0].has_companion);
    EXPECT_EQ(qel->endpoints[4].address, 0x83);
    EXPECT_EQ(qel->endpoints[4].Kind(), kEndpointInterrupt);
    EXPECT_FALSE(config->settings[2].endpoints[0].has_companion);

    // A USB 2 device's table: companions are skipped, not read.
    const auto usb2 = ParseConfiguration(table, false);
    ASSERT_TRUE(usb2);
    EXPECT_FALSE(usb2->Find(0, 1)->endpoints[0].has_companion);
}

TEST(UsbDescriptors, CompanionTakesBurstAndAttributes) {
    const Bytes table =
        ConfigBytes().Interface(0, 0, 0xFF, 1).Endpoint(0x81, kEndpointIsochronous, 1024).Companion(3, 1).Get();
    const auto config = ParseConfiguration(table, true);
    ASSERT_TRUE(config);
    const EndpointDescriptor& e = config->settings[0].endpoints[0];
    EXPECT_EQ(e.companion.max_burst, 3);
    EXPECT_EQ(e.companion.attributes, 1);
    // Burst 3 and mult 1 give 1024 × (3 + 1) × (1 + 1) = 8192.
    EXPECT_EQ(EffectivePacketSize(e), 1024u * 4 * 2);
}

TEST(UsbDescriptors, MalformedConfigurationsAreRefused) {
    const Bytes good = ConfigBytes().QelInterface().Get();
    // Rewrites wTotalLength, the little-endian bytes 2 and 3, so a case can lie about the length
    // while keeping the rest valid.
    auto with_total = [](Bytes b, std::size_t total) {
        b[2] = static_cast<std::uint8_t>(total);
        b[3] = static_cast<std::uint8_t>(total >> 8);
        return b;
    };
    Bytes many_interfaces = ConfigBytes().Get();
    // 256 nine-byte interface descriptors numbered 0 to 255, with the total then corrected so that
    // only the count is wrong.
    for (int i = 0; i < 256; ++i) {
        many_interfaces.insert(many_interfaces.end(), {9, 0x04, static_cast<std::uint8_t>(i), 0, 0, 0xFF, 0, 0, 0});
    }
    many_interfaces = with_total(many_interfaces, many_interfaces.size());

    struct Case {
        const char* what;
        Bytes table;
    };
    // Each table must be refused without reading past its bytes: bad header lengths, descriptor
    // lengths of 0 or 1 that would stall or overrun the walk, descriptors too short for their
    // type, and an endpoint with no interface to belong to.
    const Case cases[] = {
        {"empty", {}},
        {"shorter than its header", Bytes(good.begin(), good.begin() + 8)},
        {"truncated below its total length", Bytes(good.begin(), good.end() - 1)},
        {"total length below the header", with_total(good, 8)},
        {"not a configuration",
         [&] {
             Bytes b = good;
             b[1] = 0x04;
             return b;
         }()},
        {"zero-length descriptor", ConfigBytes().Interface(0, 0, 0xFF, 0).Raw({0, 0x05, 0x81}).Get()},
        {"descriptor of length 1", ConfigBytes().Interface(0, 0, 0xFF, 0).Raw({1, 0x05}).Get()},
        {"descriptor running past the table", ConfigBytes().Interface(0, 0, 0xFF, 0).Raw({9, 0x05, 0x81}).Get()},
        {"short interface descriptor", ConfigBytes().Raw({5, 0x04, 0, 0, 0}).Get()},
        {"short endpoint descriptor", ConfigBytes().Interface(0, 0, 0xFF, 1).Raw({6, 0x05, 0x81, 2, 0, 2}).Get()},
        {"endpoint before any interface", ConfigBytes().Endpoint(0x81, kEndpointBulk, 512).Get()},
        {"short companion", ConfigBytes().Interface(0, 0, 0xFF, 1).Endpoint(0x81, 2, 1024).Raw({4, 0x30, 0, 0}).Get()},
        {"more than 255 interface descriptors", many_interfaces},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ParseConfiguration(c.table, true)) << c.what;
    }
    // A total length below the bytes read limits the walk to it.
    Bytes trailing = good;
    // Three zero bytes past the total length would be a zero-length descriptor if read; the walk
    // stops at the total length, so the table is accepted.
    trailing.insert(trailing.end(), {0, 0, 0});
    EXPECT_TRUE(ParseConfiguration(trailing, true));
}

TEST(UsbDescriptors, BosCapabilities) {
    // The expectations are those of the table BosBytes builds: a USB 2 extension, a SuperSpeed
    // capability and a container id.
    const auto bos = ParseBos(QelTest::BosBytes());
    ASSERT_TRUE(bos);
    EXPECT_TRUE(bos->has_usb20_extension);
    EXPECT_EQ(bos->usb20_attributes, 2u);
    EXPECT_TRUE(bos->has_superspeed);
    EXPECT_EQ(bos->speeds_supported, 0x000E);
    EXPECT_EQ(bos->u2_exit_latency, 0x07FF);
    EXPECT_TRUE(bos->has_container_id);
    EXPECT_EQ(bos->container_id[15], 15);

    const Bytes good = QelTest::BosBytes();
    struct Case {
        const char* what;
        Bytes table;
    };
    const Case cases[] = {
        {"empty", {}},
        {"truncated", Bytes(good.begin(), good.end() - 1)},
        {"not a BOS",
         [&] {
             Bytes b = good;
             b[1] = 0x02;
             return b;
         }()},
        {"zero-length capability",
         [&] {
             Bytes b = good;
             // Byte 5, the first capability's length, just after the 5-byte BOS header.
             b[5] = 0;
             return b;
         }()},
        {"capability running past the table",
         [&] {
             Bytes b = good;
             // A capability length of 200 runs past the end of the table.
             b[5] = 200;
             return b;
         }()},
        {"SuperSpeed capability too short", {5, 0x0F, 9, 0, 1, 4, 0x10, 0x03, 0}},
        {"container id too short", {5, 0x0F, 12, 0, 1, 7, 0x10, 0x04, 0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(ParseBos(c.table)) << c.what;
    }
}

TEST(UsbDescriptors, CandidateInterfaces) {
    struct Case {
        const char* what;
        Bytes table;
        std::vector<std::uint8_t> expected;
    };
    // An interface qualifies only when a single vendor-specific (0xFF) setting holds bulk
    // endpoints 0x01, 0x81, 0x02 and 0x82. The result lists interface numbers, so a match in
    // alternate 1 of interface 2 gives {2}, and endpoints split over two settings give nothing.
    const Case cases[] = {
        {"vendor interface with the four bulk endpoints", ConfigBytes().QelInterface(0).Get(), {0}},
        {"endpoints only in the second alternate setting",
         ConfigBytes().Interface(2, 0, 0xFF, 0).QelInterface(2, 1).Get(),
         {2}},
        {"not vendor-specific",
         ConfigBytes()
             .Interface(0, 0, 0x08, 4)
             .Endpoint(0x01, 2, 512)
             .Endpoint(0x81, 2, 512)
             .Endpoint(0x02, 2, 512)
             .Endpoint(0x82, 2, 512)
             .Get(),
         {}},
        {"0x82 missing",
         ConfigBytes()
             .Interface(0, 0, 0xFF, 3)
             .Endpoint(0x01, 2, 512)
             .Endpoint(0x81, 2, 512)
             .Endpoint(0x02, 2, 512)
             .Get(),
         {}},
        {"0x81 is interrupt, not bulk",
         ConfigBytes()
             .Interface(0, 0, 0xFF, 4)
             .Endpoint(0x01, 2, 512)
             .Endpoint(0x81, 3, 64)
             .Endpoint(0x02, 2, 512)
             .Endpoint(0x82, 2, 512)
             .Get(),
         {}},
        {"endpoints split over two settings",
         ConfigBytes()
             .Interface(0, 0, 0xFF, 2)
             .Endpoint(0x01, 2, 512)
             .Endpoint(0x81, 2, 512)
             .Interface(0, 1, 0xFF, 2)
             .Endpoint(0x02, 2, 512)
             .Endpoint(0x82, 2, 512)
             .Get(),
         {}},
    };
    for (const auto& c : cases) {
        const auto config = ParseConfiguration(c.table, true);
        // Every table here is valid, so any rejection comes from CandidateInterfaces and not from
        // the parser.
        ASSERT_TRUE(config) << c.what;
        EXPECT_EQ(CandidateInterfaces(*config), c.expected) << c.what;
    }
}

}  // namespace
