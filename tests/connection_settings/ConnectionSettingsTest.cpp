/*
 * Checks the Ethernet and RS-422 connection-setting kinds through their public interface. Each
 * kind holds a byte image, read back by Data(), and decoded fields, read back by accessors;
 * ProcessData() replaces the image from the given bytes. The tests pin the default images and how
 * short, long and odd inputs load. They also check that SetBaudRate() rebuilds the serial image,
 * that copies share no state, and that calls through the IConnectionSettings base reach the kind.
 */
#include "connection_settings/CS_ETH.h"
#include "connection_settings/CS_RS422.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Qel::CS_ETH;
using Qel::CS_RS422;

TEST(ConnectionSettings, DefaultsAndIdents) {
    CS_ETH eth;
    EXPECT_EQ(eth.Ident(), "CS_ETH");
    // The Ethernet image is one flag byte followed by address, netmask and gateway, four bytes
    // each in the order of their dotted text, 13 bytes in all.
    EXPECT_EQ(eth.Data(), (Bytes{0x01, 0xC0, 0xA8, 0x01, 0x0A, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0xA8, 0x01, 0x01}));
    EXPECT_TRUE(eth.SettingsFlag());
    EXPECT_EQ(eth.Address().to_string(), "192.168.1.10");
    EXPECT_EQ(eth.Netmask().to_string(), "255.255.255.0");
    EXPECT_EQ(eth.Gateway().to_string(), "192.168.1.1");

    CS_RS422 serial;
    EXPECT_EQ(serial.Ident(), "CS_RS422");
    // The serial image holds the baud rate as four little-endian bytes: 0x00 0xC2 0x01 0x00 is
    // 0x0001C200, which is 115200.
    EXPECT_EQ(serial.Data(), (Bytes{0x00, 0xC2, 0x01, 0x00}));
    EXPECT_EQ(serial.BaudRate(), 115200u);

    // The names are program-wide constants: every object hands out the same string.
    EXPECT_EQ(&eth.Ident(), &CS_ETH().Ident());
    // KindName() is reached without an object, so Ident() must return a reference to that same
    // shared string rather than a per-object copy.
    EXPECT_EQ(&serial.Ident(), &CS_RS422::KindName());
}

TEST(ConnectionSettings, EthernetImageIsLoadedAndKeptAsGiven) {
    struct Case {
        const char* what;
        Bytes input;
        bool flag;
        const char* address;
        const char* netmask;
        const char* gateway;
    };
    const Case cases[] = {
        {"full image",
         {0x01, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0xFE},
         true,
         "10.0.0.1",
         "255.0.0.0",
         "10.0.0.254"},
        {"flag byte 2 reads true",
         {0x02, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0xFE},
         true,
         "10.0.0.1",
         "255.0.0.0",
         "10.0.0.254"},
        {"longer input",
         {0x00, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0xFE, 0x55, 0x66},
         false,
         "10.0.0.1",
         "255.0.0.0",
         "10.0.0.254"},
        // Short input: fields whose bytes are all present are loaded, the rest keep their values.
        {"twelve bytes",
         {0x00, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00},
         false,
         "10.0.0.1",
         "255.0.0.0",
         "192.168.1.1"},
        {"seven bytes", {0x00, 0x0A, 0x00, 0x00, 0x01, 0xFF, 0x00}, false, "10.0.0.1", "255.255.255.0", "192.168.1.1"},
        {"flag only", {0x00}, false, "192.168.1.10", "255.255.255.0", "192.168.1.1"},
        {"empty", {}, true, "192.168.1.10", "255.255.255.0", "192.168.1.1"},
    };
    // Data() must equal the input exactly, whether it is shorter or longer than 13 bytes. A field
    // is only loaded when all four of its bytes are present: seven bytes fill the address from
    // bytes 1 to 4, but the netmask, with only two bytes given, keeps its default.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CS_ETH eth;
        // Exact-size copy so that the address sanitizer sees any read past the input.
        const Bytes input(c.input.begin(), c.input.end());
        eth.ProcessData(input);
        EXPECT_EQ(eth.Data(), c.input);
        EXPECT_EQ(eth.SettingsFlag(), c.flag);
        EXPECT_EQ(eth.Address().to_string(), c.address);
        EXPECT_EQ(eth.Netmask().to_string(), c.netmask);
        EXPECT_EQ(eth.Gateway().to_string(), c.gateway);
    }
}

TEST(ConnectionSettings, SerialImageIsCutOrFilledToFourBytes) {
    struct Case {
        Bytes input;
        Bytes image;
        std::uint32_t baud_rate;
    };
    // Shorter inputs are zero-filled and longer ones are cut. For example, 0x00 0x96 becomes
    // 0x9600, which is 38400, and an empty input gives rate 0.
    const Case cases[] = {
        {{0x00, 0x96}, {0x00, 0x96, 0x00, 0x00}, 38400},
        {{0x80, 0x25, 0x00, 0x00, 0x77, 0x88}, {0x80, 0x25, 0x00, 0x00}, 9600},
        {{}, {0x00, 0x00, 0x00, 0x00}, 0},
        {{0x78, 0x56, 0x34, 0x12}, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
    };
    for (const Case& c : cases) {
        CS_RS422 serial;
        serial.ProcessData(c.input);
        EXPECT_EQ(serial.Data(), c.image);
        EXPECT_EQ(serial.BaudRate(), c.baud_rate);
    }
}

TEST(ConnectionSettings, SetBaudRateRebuildsTheImage) {
    CS_RS422 serial;
    serial.SetBaudRate(9600);
    EXPECT_EQ(serial.Data(), (Bytes{0x80, 0x25, 0x00, 0x00}));
    EXPECT_EQ(serial.BaudRate(), 9600u);
}

// After a copy or an assignment, changing one object must leave the other untouched, so the image
// must not be shared between them.
TEST(ConnectionSettings, CopiesAreDeepAndPolymorphicCallsReachTheKind) {
    CS_ETH eth;
    CS_ETH copy = eth;
    copy.ProcessData({0x00, 0x0A, 0x00, 0x00, 0x01});
    EXPECT_EQ(eth.Address().to_string(), "192.168.1.10");
    EXPECT_EQ(copy.Address().to_string(), "10.0.0.1");

    CS_RS422 serial;
    CS_RS422 other;
    other.SetBaudRate(9600);
    serial = other;
    other.SetBaudRate(19200);
    EXPECT_EQ(serial.BaudRate(), 9600u);

    Qel::IConnectionSettings& settings = serial;
    settings.ProcessData({0x00, 0x96});
    EXPECT_EQ(serial.BaudRate(), 38400u);
    EXPECT_EQ(settings.Ident(), "CS_RS422");
}

}  // namespace
