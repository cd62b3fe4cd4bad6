// libftdi1 against the emulated FTDI bridge: the host library finds, opens
// and talks to the simulated system exactly as it would to a real chip.
#include <gtest/gtest.h>
#include <libftdi1/ftdi.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/Device.h"
#include "sim/usb/FtdiBridge.h"
#include "sim/usb/UsbTestBed.h"
#include "tests/sim/SimHost.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Frees the context through libftdi when the owning pointer goes, so an early ASSERT return still
// releases it.
struct FtdiDeleter {
    void operator()(ftdi_context* context) const { ftdi_free(context); }
};
using Ftdi = std::unique_ptr<ftdi_context, FtdiDeleter>;

Ftdi NewFtdi() {
    return Ftdi(ftdi_new());
}

// Only the serial differs from the default profile, and each bridge is given the same serial
// through Options.
QelSim::Profile ProfileWithSerial(const std::string& serial) {
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.serial = serial;
    return profile;
}

// The answers an independent model gives to `request`: what the bridge must carry.
Bytes ExpectedAnswer(const QelSim::Profile& profile, const Bytes& request) {
    // A fresh Device with the same profile computes the answer without the bridge. All of its
    // output frames are joined in order.
    QelSim::Device reference(profile);
    Bytes bytes;
    for (const QelSim::Output& output : reference.Consume(request))
        bytes.insert(bytes.end(), output.bytes.begin(), output.bytes.end());
    return bytes;
}

// Reads until `count` bytes came or the bound passed.
Bytes ReadAtLeast(ftdi_context* ftdi, std::size_t count, std::chrono::milliseconds bound = 2000ms) {
    // ftdi_read_data returns 0 when nothing has come, so the loop polls until the count or the
    // deadline. An error stops it early. The result may be short on time-out or longer than count,
    // and the callers' equality checks catch both.
    Bytes bytes;
    const auto end = std::chrono::steady_clock::now() + bound;
    unsigned char buffer[512];
    while (bytes.size() < count && std::chrono::steady_clock::now() < end) {
        const int n = ftdi_read_data(ftdi, buffer, sizeof buffer);
        if (n < 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

QelSim::FtdiOptions Options(const std::string& serial, const std::string& kernel_driver = "") {
    QelSim::FtdiOptions options;
    options.serial = serial;
    options.kernel_driver = kernel_driver;
    return options;
}

class FtdiBridgeTest : public testing::Test {
protected:
    // Members are built in declaration order, so the test bed and both devices exist before the
    // bridges that take them by reference. The bridges are destroyed first.
    QelSim::UsbTestBed bed_;
    QelSim::Device first_device_{ProfileWithSerial("QelF0001")};
    QelSim::Device second_device_{ProfileWithSerial("Ulix0002")};
    // Both bridges share one bed, so enumeration sees two chips with the same IDs, told apart only
    // by serial.
    QelSim::FtdiBridge first_{bed_, first_device_, Options("QelF0001")};
    QelSim::FtdiBridge second_{bed_, second_device_, Options("Ulix0002")};
};

TEST_F(FtdiBridgeTest, FoundByIdsListedBySerialAndAnswersThroughTheChip) {
    Ftdi lister = NewFtdi();
    ftdi_device_list* list = nullptr;
    // 0x0403:0x6001 are the FT232R vendor and product IDs that both emulated chips present.
    ASSERT_EQ(ftdi_usb_find_all(lister.get(), &list, 0x0403, 0x6001), 2);
    std::vector<std::string> serials;
    for (ftdi_device_list* entry = list; entry != nullptr; entry = entry->next) {
        char manufacturer[64] = {};
        char description[64] = {};
        char serial[64] = {};
        // A second context: reading the strings closes the handle it uses.
        Ftdi reader = NewFtdi();
        ASSERT_EQ(ftdi_usb_get_strings(reader.get(), entry->dev, manufacturer, sizeof manufacturer, description,
                                       sizeof description, serial, sizeof serial),
                  0)
            << ftdi_get_error_string(reader.get());
        // These are the string descriptors the emulated chip reports.
        EXPECT_STREQ(manufacturer, "FTDI");
        EXPECT_STREQ(description, "FT232R USB UART");
        serials.emplace_back(serial);
    }
    ftdi_list_free(&list);
    std::sort(serials.begin(), serials.end());  // the bus lists devices in no promised order
    EXPECT_EQ(serials, (std::vector<std::string>{"QelF0001", "Ulix0002"}));

    Ftdi ftdi = NewFtdi();
    ASSERT_EQ(ftdi_usb_open_desc(ftdi.get(), 0x0403, 0x6001, nullptr, "Ulix0002"), 0)
        << ftdi_get_error_string(ftdi.get());
    // libftdi classifies the chip as R type from what the bridge reports.
    EXPECT_EQ(ftdi->type, TYPE_R);
    const Bytes request = QelSimTest::Read(0x13, 0, 16);
    // Reading the serial makes the answer depend on which device handled the report.
    const Bytes expected = ExpectedAnswer(ProfileWithSerial("Ulix0002"), request);
    ASSERT_EQ(ftdi_write_data(ftdi.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    // Status bytes never reach the reader: the answer arrives byte for byte.
    EXPECT_EQ(ReadAtLeast(ftdi.get(), expected.size()), expected);
    // Only the device opened by its serial saw the report.
    EXPECT_EQ(second_.WithDevice([](QelSim::Device& d) { return d.GetCounters().messages; }), 1u);
    EXPECT_EQ(first_.WithDevice([](QelSim::Device& d) { return d.GetCounters().messages; }), 0u);
    ftdi_usb_close(ftdi.get());
}

TEST_F(FtdiBridgeTest, AnswersLongerThanAPacketArriveWhole) {
    Ftdi ftdi = NewFtdi();
    ASSERT_EQ(ftdi_usb_open_desc(ftdi.get(), 0x0403, 0x6001, nullptr, "QelF0001"), 0);
    Bytes requests;
    for (int i = 0; i < 20; ++i) {
        const Bytes one = QelSimTest::Read(0x13, 0, 16);
        requests.insert(requests.end(), one.begin(), one.end());
    }
    const Bytes expected = ExpectedAnswer(ProfileWithSerial("QelF0001"), requests);
    // The answer spans more than four IN packets. Each packet carries its own status bytes, which
    // libftdi must strip before the bytes are joined.
    ASSERT_GT(expected.size(), 4 * QelSim::FtdiBridge::kPacketSize);
    ASSERT_EQ(ftdi_write_data(ftdi.get(), requests.data(), static_cast<int>(requests.size())),
              static_cast<int>(requests.size()));
    EXPECT_EQ(ReadAtLeast(ftdi.get(), expected.size()), expected);
    ftdi_usb_close(ftdi.get());
}

// The controller's report time and the link's delay hold behind the chip
// too (the rule itself is PacingTest's): every answer, none before its time.
TEST_F(FtdiBridgeTest, PacedReportsAreAnsweredInTurnAndNoneEarly) {
    // Pacing is set on the first bridge before the open, so every report below is paced.
    first_.SetPacing({40ms, 20ms});
    Ftdi ftdi = NewFtdi();
    ASSERT_EQ(ftdi_usb_open_desc(ftdi.get(), 0x0403, 0x6001, nullptr, "QelF0001"), 0);
    Bytes requests;
    for (const Bytes& one : {QelSimTest::Read(0x13, 0, 16), QelSimTest::Read(0x11, 0, 2), QelSimTest::Read(0x11, 5, 8)})
        requests.insert(requests.end(), one.begin(), one.end());
    const Bytes expected = ExpectedAnswer(ProfileWithSerial("QelF0001"), requests);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ftdi_write_data(ftdi.get(), requests.data(), static_cast<int>(requests.size())),
              static_cast<int>(requests.size()));
    EXPECT_EQ(ReadAtLeast(ftdi.get(), expected.size()), expected);
    // The lower bound is 20 + 3 × 40 + 20 = 180 ms for three reports. There is no upper bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms + 3 * 40ms + 20ms);
    ftdi_usb_close(ftdi.get());
}

TEST_F(FtdiBridgeTest, SioRequestsReachTheChip) {
    Ftdi ftdi = NewFtdi();
    ASSERT_EQ(ftdi_usb_open_desc(ftdi.get(), 0x0403, 0x6001, nullptr, "QelF0001"), 0);
    // A 1 ms latency timer makes the empty read at the end return quickly.
    ASSERT_EQ(ftdi_set_latency_timer(ftdi.get(), 1), 0);
    unsigned char latency = 0;
    ASSERT_EQ(ftdi_get_latency_timer(ftdi.get(), &latency), 0);
    EXPECT_EQ(latency, 1);
    ASSERT_EQ(ftdi_set_baudrate(ftdi.get(), 115200), 0);
    ASSERT_EQ(ftdi_set_line_property(ftdi.get(), BITS_8, STOP_BIT_1, NONE), 0);
    ASSERT_EQ(ftdi_setflowctrl(ftdi.get(), SIO_RTS_CTS_HS), 0);
    ASSERT_EQ(ftdi_tciflush(ftdi.get()), 0);
    const QelSim::FtdiChipState chip = first_.ChipState();
    EXPECT_EQ(chip.latency_ms, 1u);
    EXPECT_EQ(chip.baud_divisor, 0x001Au);  // 3 MBd / 115200, as the chip encodes it
    // libftdi encodes 8 data bits, no parity and one stop bit as 0x0008: the bit count in the low
    // byte, with parity and stop fields above it, both zero here.
    EXPECT_EQ(chip.data_format, 0x0008);
    // The chip keeps the high byte of the flow-control value libftdi sends.
    EXPECT_EQ(chip.flow_control, SIO_RTS_CTS_HS >> 8);
    // ftdi_tciflush purges the buffer towards the host once.
    EXPECT_EQ(chip.purges_to_host, 1u);
    // The check asks for at least one reset, since opening the chip resets it too.
    EXPECT_GE(chip.resets, 1u);
    // With nothing to send, a read ends when the timer runs out, empty.
    unsigned char buffer[64];
    EXPECT_EQ(ftdi_read_data(ftdi.get(), buffer, sizeof buffer), 0);
    ftdi_usb_close(ftdi.get());
}

TEST_F(FtdiBridgeTest, StalledOutEndpointTimesTheWriteOut) {
    // The stall is set before the open, so the first write meets it at once.
    first_.SetOutStalled(true);
    Ftdi ftdi = NewFtdi();
    ASSERT_EQ(ftdi_usb_open_desc(ftdi.get(), 0x0403, 0x6001, nullptr, "QelF0001"), 0);
    // A 50 ms write timeout lets the stalled write fail quickly instead of waiting out libftdi's
    // default.
    ftdi->usb_write_timeout = 50;
    const Bytes request = QelSimTest::Read(0x13, 0, 16);
    // A negative return is libftdi's error result, and the counter shows that nothing reached the
    // device.
    EXPECT_LT(ftdi_write_data(ftdi.get(), request.data(), static_cast<int>(request.size())), 0);
    EXPECT_EQ(first_.WithDevice([](QelSim::Device& d) { return d.GetCounters().messages; }), 0u);
    // The stall ends and the same handle works again.
    first_.SetOutStalled(false);
    EXPECT_EQ(ftdi_write_data(ftdi.get(), request.data(), static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    ftdi_usb_close(ftdi.get());
}

TEST_F(FtdiBridgeTest, WritesStallUnderRtsCtsAndInBitBangModeUntilBothAreOff) {
    struct Case {
        const char* what;
        int flow;
        unsigned char bitmode;
    };
    // The first two cases leave one blocking setting each and the third leaves both.
    const Case cases[] = {
        {"RTS/CTS flow control", SIO_RTS_CTS_HS, BITMODE_RESET},
        {"bit-bang mode", SIO_DISABLE_FLOW_CTRL, BITMODE_BITBANG},
        {"both", SIO_RTS_CTS_HS, BITMODE_SYNCBB},
    };
    const Bytes request = QelSimTest::Read(0x13, 0, 16);
    const Bytes expected = ExpectedAnswer(ProfileWithSerial("QelF0001"), request);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // As an earlier program leaves the chip: the state outlives its close
        // and the next program's open, which resets the chip.
        {
            // The context is freed at the closing brace, after ftdi_usb_close.
            Ftdi earlier = NewFtdi();
            ASSERT_EQ(ftdi_usb_open_desc(earlier.get(), 0x0403, 0x6001, nullptr, "QelF0001"), 0);
            ASSERT_EQ(ftdi_setflowctrl(earlier.get(), c.flow), 0);
            ASSERT_EQ(ftdi_set_bitmode(earlier.get(), 0xFF, c.bitmode), 0);
            ftdi_usb_close(earlier.get());
        }
        Ftdi ftdi = NewFtdi();
        ASSERT_EQ(ftdi_usb_open_desc(ftdi.get(), 0x0403, 0x6001, nullptr, "QelF0001"), 0);
        ftdi->usb_write_timeout = 50;
        const auto messages = [&] {
            return first_.WithDevice([](QelSim::Device& d) { return d.GetCounters().messages; });
        };
        // The count is taken per case because the device's message count grows across cases.
        const std::uint64_t before = messages();
        EXPECT_LT(ftdi_write_data(ftdi.get(), request.data(), static_cast<int>(request.size())), 0);
        EXPECT_EQ(messages(), before);
        // Both settings are cleared on the new handle before the write is retried.
        ASSERT_EQ(ftdi_set_bitmode(ftdi.get(), 0, BITMODE_RESET), 0);
        ASSERT_EQ(ftdi_setflowctrl(ftdi.get(), SIO_DISABLE_FLOW_CTRL), 0);
        EXPECT_EQ(ftdi_write_data(ftdi.get(), request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        EXPECT_EQ(ReadAtLeast(ftdi.get(), expected.size()), expected);
        const QelSim::FtdiChipState state = first_.ChipState();
        // The chip state confirms that both settings now read zero.
        EXPECT_EQ(state.flow_control, 0u);
        EXPECT_EQ(state.bitmode, 0u);
        ftdi_usb_close(ftdi.get());
    }
}

TEST_F(FtdiBridgeTest, UnplugEndsAPendingRead) {
    Ftdi ftdi = NewFtdi();
    ASSERT_EQ(ftdi_usb_open_desc(ftdi.get(), 0x0403, 0x6001, nullptr, "QelF0001"), 0);
    // A long timer makes it likely that the unplug, not a status-only packet
    // whose resubmission then fails, ends the read (libftdi counts the latter
    // as 0 bytes read, the former as an error).
    ASSERT_EQ(ftdi_set_latency_timer(ftdi.get(), 255), 0);
    unsigned char buffer[64];
    // The read is submitted asynchronously so the test can unplug while it is pending. The future
    // waits on it from another thread.
    ftdi_transfer_control* read = ftdi_read_data_submit(ftdi.get(), buffer, sizeof buffer);
    ASSERT_NE(read, nullptr);
    auto done = std::async(std::launch::async, [&] { return ftdi_transfer_data_done(read); });
    // Status-only packets keep the read going until the device is gone.
    EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout);
    first_.Unplug();
    // Unplugging must finish the pending read within 5 s.
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    EXPECT_LE(done.get(), 0);
    ftdi_usb_close(ftdi.get());
    Ftdi lister = NewFtdi();
    ftdi_device_list* list = nullptr;
    // After the unplug, only the second bridge is still listed.
    EXPECT_EQ(ftdi_usb_find_all(lister.get(), &list, 0x0403, 0x6001), 1);
    ftdi_list_free(&list);
}

TEST_F(FtdiBridgeTest, InterfaceHeldElsewhereCannotBeOpened) {
    first_.SetHeldElsewhere(true);
    Ftdi ftdi = NewFtdi();
    // The open fails with -5, and the counter shows that no kernel driver was detached in the
    // attempt.
    EXPECT_EQ(ftdi_usb_open_desc(ftdi.get(), 0x0403, 0x6001, nullptr, "QelF0001"), -5);
    // CountersLocked is read while the lock from Lock() is held. The lock stays held until the
    // test ends.
    const auto lock = first_.Emulation().Lock();
    EXPECT_EQ(first_.Emulation().CountersLocked().driver_detaches, 0u);
}

TEST(FtdiKernelDriver, DetachedOnOpenAndReattachedOnClose) {
    QelSim::UsbTestBed bed;
    QelSim::Device device{ProfileWithSerial("QelK1")};
    QelSim::FtdiBridge bridge{bed, device, Options("QelK1", "ftdi_sio")};
    Ftdi ftdi = NewFtdi();
    // libftdi is asked to detach the kernel driver on open and reattach it on close.
    ftdi->module_detach_mode = AUTO_DETACH_REATACH_SIO_MODULE;
    ASSERT_EQ(ftdi_usb_open_desc(ftdi.get(), 0x0403, 0x6001, nullptr, "QelK1"), 0) << ftdi_get_error_string(ftdi.get());
    {
        const auto lock = bridge.Emulation().Lock();
        // While the handle is open, no kernel driver is bound.
        EXPECT_EQ(bridge.Emulation().KernelDriverLocked(), "");
    }
    ftdi_usb_close(ftdi.get());
    const auto lock = bridge.Emulation().Lock();
    // After the close, the driver named in Options is bound again, and the detach and reattach
    // each happened once.
    EXPECT_EQ(bridge.Emulation().KernelDriverLocked(), "ftdi_sio");
    EXPECT_EQ(bridge.Emulation().CountersLocked().driver_detaches, 1u);
    EXPECT_EQ(bridge.Emulation().CountersLocked().driver_attaches, 1u);
}

}  // namespace
