// CM_FTDI discovery against emulated bridges: which chips are opened at all,
// what happens to their kernel driver, a chip held by another program, and
// the order of the result.
#include <gtest/gtest.h>
#include <libftdi1/ftdi.h>

#include <string>
#include <vector>

#include "sim/Frame.h"
#include "tests/transports/ftdi/FtdiBed.h"

namespace {

// Collects each system's port name in the order discovery returned them, so one vector comparison
// checks both which chips were listed and their order.
std::vector<std::string> PortNames(const std::vector<Qel::QELSystem>& systems) {
    std::vector<std::string> names;
    for (const Qel::QELSystem& system : systems) names.push_back(system.PortName());
    return names;
}

TEST(FtdiDiscovery, OnlyQelSerialNumbersAreOpenedAndTheirDriverComesBack) {
    struct Case {
        const char* serial;
        bool listed;
    };
    // Judging by the cases, a serial is listed exactly when it starts with "Qel" or "Ulix" in this
    // letter case: bare "Qel" counts, while "XQel0006", "qelA0003" and the short "Uli" do not.
    const Case cases[] = {
        {"QelA0001", true},  {"Ulix0002", true}, {"Qel", true},       {"qelA0003", false},  // case counts
        {"ULIX0004", false}, {"QeA0005", false}, {"XQel0006", false}, {"FT4ABCD1", false}, {"Uli", false},
    };
    QelTest::FtdiBed bed;
    for (const Case& c : cases) bed.Add(c.serial);

    // An empty filter probes every chip on the bus. The manager stays closed afterwards, and each
    // system returned points back at this manager.
    const std::vector<Qel::QELSystem> systems = bed.Manager().Discover({});
    EXPECT_EQ(PortNames(systems), (std::vector<std::string>{"QelA0001", "Ulix0002", "Qel"}));
    for (const Qel::QELSystem& system : systems) {
        EXPECT_EQ(system.Conn(), &bed.Manager());
        EXPECT_TRUE(system.Controller().IsValid());
    }
    EXPECT_FALSE(bed.Manager().IsOpen());

    // Indexing cases by bed position holds because each Add above appended one bridge, in the
    // table's order.
    for (std::size_t i = 0; i < bed.Systems(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.serial);
        const QelSim::UsbCounters usb = bed.Usb(i);
        // Detached for the run and bound again afterwards, or never touched.
        EXPECT_EQ(usb.driver_detaches, c.listed ? 1u : 0u);
        EXPECT_EQ(usb.driver_attaches, c.listed ? 1u : 0u);
        // Listed or not, every chip ends with its kernel driver bound and its interface unclaimed.
        EXPECT_EQ(bed.KernelDriver(i), "ftdi_sio");
        EXPECT_FALSE(bed.Claimed(i));
        EXPECT_EQ(bed.Bridge(i).ChipState().resets, c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_GT(bed.Device(i).messages, 0u);
        } else {
            EXPECT_EQ(bed.Device(i).messages, 0u);
        }
    }
}

// The bridges are added out of name order, so a result sorted by name (QelA, QelC, UlixB) would
// fail this check.
TEST(FtdiDiscovery, ResultFollowsThePlaceOnTheBusNotTheName) {
    QelTest::FtdiBed bed;
    bed.Add("UlixB");
    bed.Add("QelC");
    bed.Add("QelA");
    EXPECT_EQ(PortNames(bed.Manager().Discover({})), (std::vector<std::string>{"UlixB", "QelC", "QelA"}));
}

TEST(FtdiDiscovery, AChipAnotherProgramHoldsIsSkippedAndKeepsWorkingForIt) {
    QelTest::FtdiBed bed;
    bed.Add("QelHeld", QelSim::DefaultProfile(), "");
    bed.Add("QelFree");

    // The holder: another libusb client with the interface claimed.
    ftdi_context* holder = ftdi_new();
    ASSERT_NE(holder, nullptr);
    // The holder opens the chip by USB vendor and product ID and by serial before discovery runs.
    // A nonzero result fails the test with libftdi's error text.
    ASSERT_EQ(ftdi_usb_open_desc(holder, 0x0403, 0x6001, nullptr, "QelHeld"), 0) << ftdi_get_error_string(holder);
    // Taken after the holder opened the chip, so only changes made by the manager's calls below
    // count against it.
    const QelSim::FtdiChipState before = bed.Bridge(0).ChipState();

    EXPECT_EQ(PortNames(bed.Manager().Discover({})), (std::vector<std::string>{"QelFree"}));
    EXPECT_FALSE(bed.Manager().IsOpen());
    // Connect by name is refused as well, so a held chip stays closed on both paths.
    bed.Manager().Connect("QelHeld");
    EXPECT_FALSE(bed.Manager().IsOpen());

    // Nothing reached the held chip: no reset, purge or latency change, no
    // report, and the holder's exchange still works.
    const QelSim::FtdiChipState after = bed.Bridge(0).ChipState();
    EXPECT_EQ(after.resets, before.resets);
    EXPECT_EQ(after.purges_to_host, before.purges_to_host);
    EXPECT_EQ(after.latency_ms, before.latency_ms);
    EXPECT_EQ(bed.Device(0).messages, 0u);
    EXPECT_EQ(bed.Usb(0).driver_detaches, 0u);
    const std::vector<std::uint8_t> request = QelSim::EncodeHostFrame(4, 0x83, 0, 16, 0);  // serial-number read
    ASSERT_EQ(ftdi_write_data(holder, request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    std::vector<std::uint8_t> answer;
    unsigned char buffer[256];
    // At most 200 reads, stopping once 16 bytes have gathered or a read returns an error; empty
    // reads simply retry.
    for (int tries = 0; tries < 200 && answer.size() < 9 + 7; ++tries) {
        const int n = ftdi_read_data(holder, buffer, sizeof buffer);
        if (n < 0) break;
        answer.insert(answer.end(), buffer, buffer + n);
    }
    EXPECT_GE(answer.size(), 9u + 7u);
    // Exactly one message reached the device, the holder's request, so the manager sent none.
    EXPECT_EQ(bed.Device(0).messages, 1u);
    // Closing and freeing the holder releases the interface, letting the next discovery open the
    // chip.
    ftdi_usb_close(holder);
    ftdi_free(holder);

    // The same chip is found once it is free again.
    EXPECT_EQ(PortNames(bed.Manager().Discover({})), (std::vector<std::string>{"QelHeld", "QelFree"}));
}

TEST(FtdiDiscovery, AnotherProcessHoldingTheInterfaceIsNotDisturbed) {
    QelTest::FtdiBed bed;
    bed.Add("QelElsewhere", QelSim::DefaultProfile(), "");
    // Here the bridge itself reports the interface as held elsewhere, with no libftdi holder
    // involved. Discovery must pass over it without a reset, a detach or a message.
    bed.Bridge(0).SetHeldElsewhere(true);
    EXPECT_TRUE(bed.Manager().Discover({}).empty());
    EXPECT_EQ(bed.Bridge(0).ChipState().resets, 0u);
    EXPECT_EQ(bed.Usb(0).driver_detaches, 0u);
    EXPECT_EQ(bed.Device(0).messages, 0u);
}

TEST(FtdiDiscovery, ConnectNeverOpensAChipWithoutAQelSerialNumber) {
    QelTest::FtdiBed bed;
    // FT9ZZ001 is present but lacks a listed prefix, while QelMissing has the prefix but no chip.
    // Neither opens, and the present chip's driver is never detached.
    bed.Add("FT9ZZ001");
    bed.Manager().Connect("FT9ZZ001");
    EXPECT_FALSE(bed.Manager().IsOpen());
    bed.Manager().Connect("QelMissing");
    EXPECT_FALSE(bed.Manager().IsOpen());
    EXPECT_EQ(bed.Usb(0).driver_detaches, 0u);
    EXPECT_EQ(bed.KernelDriver(0), "ftdi_sio");
}

}  // namespace
