// The port lister inside umockdev test beds: the real libudev walk over a
// made-up /sys, never this machine's own ports.
#include <gtest/gtest.h>
#include <umockdev.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/umockdev/UmockdevPreload.h"
#include "transports/serial/SerialPortList.h"

namespace {

using Ports = std::vector<std::string>;

// Owns one umockdev test bed, made on construction and released on destruction. Copying is deleted
// so the bed is unreffed exactly once.
class TestBed {
public:
    TestBed() : bed_(umockdev_testbed_new()) {}
    ~TestBed() { g_object_unref(bed_); }
    TestBed(const TestBed&) = delete;
    TestBed& operator=(const TestBed&) = delete;

    // Parses umockdev record text: a P: line gives the sysfs path, E: lines give properties, A:
    // lines give attributes, and a blank line separates devices. A parse failure is fatal with the
    // GError text. It returns only from Add, so the test goes on after it.
    void Add(const char* records) {
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(bed_, records, &error)) << (error ? error->message : "");
    }

private:
    UMockdevTestbed* bed_;
};

// A USB serial adapter: the tty, its usb-serial port and the USB interface.
std::string UsbAdapter(const std::string& tty, const std::string& port) {
    // For example, port "1-4" gives ".../usb1/1-4/1-4:1.0", the interface that the usb-serial
    // device and the tty nest under.
    const std::string interface = "/devices/pci0000:00/0000:00:14.0/usb1/" + port + "/" + port + ":1.0";
    // Three devices, child first: the tty with its DEVNAME, its usb-serial parent bound to
    // ftdi_sio, then the USB interface.
    return "P: " + interface + "/" + tty + "/tty/" + tty + "\nE: DEVNAME=/dev/" + tty + "\nE: SUBSYSTEM=tty\n\n" +
           "P: " + interface + "/" + tty + "\nE: SUBSYSTEM=usb-serial\nE: DRIVER=ftdi_sio\n\n" + "P: " + interface +
           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
}

std::string AcmModem(const std::string& tty, const std::string& port) {
    const std::string interface = "/devices/pci0000:00/0000:00:14.0/usb1/" + port + "/" + port + ":1.0";
    // Unlike UsbAdapter, the tty sits straight under the USB interface, and the interface carries
    // the driver; there is no usb-serial layer.
    return "P: " + interface + "/tty/" + tty + "\nE: DEVNAME=/dev/" + tty + "\nE: SUBSYSTEM=tty\n\n" +
           "P: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=cdc_acm\n";
}

constexpr const char* kSerial8250 = "P: /devices/platform/serial8250\nE: SUBSYSTEM=platform\nE: DRIVER=serial8250\n";

// A built-in UART slot of the 8250 driver (add kSerial8250 first); `type`
// 0 when no chip answers.
std::string BuiltInUart(const std::string& tty, int type) {
    // The escaped \n gives the type attribute a trailing newline.
    return "P: /devices/platform/serial8250/tty/" + tty + "\nE: DEVNAME=/dev/" + tty +
           "\nE: SUBSYSTEM=tty\nA: type=" + std::to_string(type) + "\\n\n";
}

std::string PnpUart(const std::string& tty, const std::string& pnp) {
    // The PnP parent carries the serial driver. The three newlines end the attribute line and
    // leave the blank line that separates it from the parent record.
    return "P: /devices/pnp0/" + pnp + "/tty/" + tty + "\nE: DEVNAME=/dev/" + tty +
           "\nE: SUBSYSTEM=tty\nA: type=4\\n\n\n" + "P: /devices/pnp0/" + pnp +
           "\nE: SUBSYSTEM=pnp\nE: DRIVER=serial\n";
}

// Virtual terminals and the console have no parent device.
std::string Virtual(const std::string& tty) {
    return "P: /devices/virtual/tty/" + tty + "\nE: DEVNAME=/dev/" + tty + "\nE: SUBSYSTEM=tty\n";
}

TEST(SerialPortList, KeepsRealPortsInNaturalOrderAndLeavesOutPhantomsAndVirtualTerminals) {
    // Without the preload, libudev would walk this machine's own /sys.
    ASSERT_TRUE(QelTest::UmockdevPreloaded());
    TestBed bed;
    // Added out of order on purpose: the list order must not be the bed's.
    bed.Add(kSerial8250);
    bed.Add(UsbAdapter("ttyUSB10", "1-4").c_str());
    bed.Add(BuiltInUart("ttyS10", 4).c_str());
    bed.Add(UsbAdapter("ttyUSB2", "1-2").c_str());
    bed.Add(BuiltInUart("ttyS0", 0).c_str());
    bed.Add(BuiltInUart("ttyS3", 0).c_str());
    bed.Add(PnpUart("ttyS2", "00:05").c_str());
    bed.Add(AcmModem("ttyACM0", "1-3").c_str());
    bed.Add(Virtual("tty0").c_str());
    bed.Add(Virtual("console").c_str());
    bed.Add(Virtual("ptmx").c_str());

    // ttyS0 and ttyS3 have type 0 and are left out, as are the three virtual ttys. ttyACM0 comes
    // first because 'A' < 'S'; ttyS2 precedes ttyS10 because 2 < 10 by value.
    EXPECT_EQ(Qel::ListSerialPorts(),
              (Ports{"/dev/ttyACM0", "/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
}

TEST(SerialPortList, NoSerialDevicesGiveAnEmptyList) {
    TestBed bed;
    // A tty with no parent device is the only record, so nothing qualifies.
    bed.Add(Virtual("tty1").c_str());
    EXPECT_TRUE(Qel::ListSerialPorts().empty());
}

TEST(SerialPortList, FilterKeepsOnlyWholeNamesItHoldsInListOrder) {
    const Ports ports{"/dev/ttyS2", "/dev/ttyS10", "/dev/ttyUSB0"};
    const struct {
        Ports filter;
        Ports expected;
    } cases[] = {
        {{}, ports},
        {{"/dev/ttyUSB0", "/dev/ttyS2"}, {"/dev/ttyS2", "/dev/ttyUSB0"}},
        {{"/dev/ttyS1"}, {}},                                // a prefix of ttyS10 is not ttyS10
        {{"ttyUSB0", "/dev/ttyusb0", "/dev/ttyUSB0 "}, {}},  // whole string, case-sensitive
    };
    for (const auto& c : cases) {
        // An empty filter keeps every port. Otherwise the result follows the order of `ports`, not
        // the filter's: {ttyUSB0, ttyS2} gives ttyS2 first.
        EXPECT_EQ(Qel::FilterSerialPorts(ports, c.filter), c.expected);
    }
}

TEST(SerialPortList, NaturalOrderComparesDigitRunsByValue) {
    // Each pair must be strictly ascending. ttyS01 < ttyS2 compares 1 with 2. Equal values (ttyS1
    // vs ttyS01) put the shorter run first. The last digit pair exceeds the range of a 64-bit
    // integer.
    const std::pair<const char*, const char*> ordered[] = {
        {"ttyS2", "ttyS10"},     {"ttyS9", "ttyS10"},
        {"ttyACM0", "ttyS0"},    {"ttyS1", "ttyS1a"},
        {"ttyS01", "ttyS2"},     {"ttyS1", "ttyS01"},
        {"ttyS", "ttyS0"},       {"tty99999999999999999999", "tty100000000000000000000"},
        {"ttyUSB9", "ttyUSB10"},
    };
    for (const auto& [a, b] : ordered) {
        EXPECT_TRUE(Qel::NaturalLess(a, b)) << a << " < " << b;
        EXPECT_FALSE(Qel::NaturalLess(b, a)) << b << " < " << a;
    }
    // Equal strings are not less, as a strict weak ordering requires.
    EXPECT_FALSE(Qel::NaturalLess("ttyS3", "ttyS3"));
}

// What a port named for the scan is when the scan would not probe it, told
// from the list and the file alone: nothing is opened.
TEST(SerialPortList, SaysWhyANamedPortIsNotProbed) {
    char pattern[] = "/tmp/qel-ports-XXXXXX";
    // mkdtemp rewrites the XXXXXX in `pattern` in place, so `folder` gets the created name.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string port = folder + "/ttyQ0";
    { std::ofstream(port) << ""; }
    const std::string link = folder + "/by-id";
    ASSERT_EQ(symlink(port.c_str(), link.c_str()), 0);
    const std::string file = folder + "/image.mcs";
    { std::ofstream(file) << "x"; }
    // Only the plain file ttyQ0 is listed: being in the list is what makes it acceptable, not
    // being a terminal.
    const Ports listed{port};
    const struct {
        std::string path;
        std::optional<std::string> problem;
    } cases[] = {
        {port, std::nullopt},
        {folder + "/ttyQ1", "No such file or directory"},
        {link, "it leads to " + port + ": name that port itself"},
        {file, "it is not a terminal"},
        {folder, "it is not a terminal"},
    };
    for (const auto& c : cases) {
        // The missing path reports the system error text. The link names its target. An unlisted
        // regular file and a directory both count as not a terminal.
        EXPECT_EQ(Qel::SerialPortProblem(c.path, listed), c.problem) << c.path;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
