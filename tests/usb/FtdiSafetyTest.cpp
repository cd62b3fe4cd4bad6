// The FTDI transport on a lab machine's bus, against emulated bridges: chips
// are listed from sysfs without being opened; a chip whose serial port some
// program uses keeps its driver and is never touched; a chip an earlier
// program left in RTS/CTS flow control and bit-bang mode still upgrades; and
// who holds a serial port, as the check sees it (descriptors and lock files).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libftdi1/ftdi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/McsImage.h"
#include "tests/support/UpgradeProfile.h"
#include "tests/support/WaitFor.h"
#include "tests/transports/ftdi/FtdiBed.h"
#include "transports/ftdi/FtdiDevice.h"
#include "transports/ftdi/SerialPortUser.h"
#include "upgrade/FirmwareUpgrade.h"

namespace {

using namespace std::chrono_literals;

std::vector<std::string> PortNames(const std::vector<Qel::QELSystem>& systems) {
    std::vector<std::string> names;
    for (const Qel::QELSystem& system : systems) names.push_back(system.PortName());
    return names;
}

TEST(FtdiSafety, ChipsAreListedFromSysfsWithoutOpeningAny) {
    QelTest::FtdiBed bed;
    bed.Add("QelL0001");
    bed.Add("FT4ABCD1");  // somebody's serial cable
    bed.Add("UlixL0003", QelSim::DefaultProfile(), "");
    const std::vector<Qel::FtdiListing> chips = Qel::ListFtdiDevices();
    ASSERT_EQ(chips.size(), 3u);
    const char* serials[] = {"QelL0001", "FT4ABCD1", "UlixL0003"};
    for (std::size_t i = 0; i < chips.size(); ++i) {
        SCOPED_TRACE(serials[i]);
        EXPECT_EQ(chips[i].serial, serials[i]);
        EXPECT_EQ(chips[i].bus, 1);
        EXPECT_EQ(chips[i].ports, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i + 1)});
        EXPECT_EQ(bed.Usb(i).requests, 0u);
    }
    // The serial driver's port, where it is bound.
    EXPECT_EQ(chips[0].ttys, std::vector<std::string>{bed.Bridge(0).TtyNode()});
    EXPECT_EQ(chips[1].ttys, std::vector<std::string>{bed.Bridge(1).TtyNode()});
    EXPECT_TRUE(chips[2].ttys.empty());

    // A discovery opens the Qel chips alone.
    EXPECT_EQ(PortNames(bed.Manager().Discover({})), (std::vector<std::string>{"QelL0001", "UlixL0003"}));
    EXPECT_EQ(bed.Usb(1).requests, 0u);
}

TEST(FtdiSafety, AChipWhoseSerialPortIsOpenElsewhereKeepsItsDriverAndIsNeverTouched) {
    QelTest::FtdiBed bed;
    bed.Add("QelBusy");
    bed.Add("QelFree");
    // A terminal program has the chip's /dev/ttyUSB* open.
    ASSERT_TRUE(bed.Bridge(0).HoldTty(true));

    EXPECT_EQ(PortNames(bed.Manager().Discover({})), (std::vector<std::string>{"QelFree"}));
    bed.Manager().Connect("QelBusy");
    EXPECT_FALSE(bed.Manager().IsOpen());
    EXPECT_EQ(bed.Usb(0).requests, 0u);
    EXPECT_EQ(bed.Usb(0).driver_detaches, 0u);
    EXPECT_EQ(bed.KernelDriver(0), "ftdi_sio");
    EXPECT_EQ(bed.Device(0).messages, 0u);

    // Once the program has closed it, the chip is a Qel System like any.
    bed.Bridge(0).HoldTty(false);
    EXPECT_EQ(PortNames(bed.Manager().Discover({})), (std::vector<std::string>{"QelBusy", "QelFree"}));
    EXPECT_EQ(bed.KernelDriver(0), "ftdi_sio");
}

TEST(FtdiSafety, AChipLeftInRtsCtsFlowControlAndBitBangModeUpgrades) {
    const auto image = QelTest::RandomImage(64u << 10, 31);
    QelTest::FtdiBed bed;
    bed.Add("QelLeft1", QelTest::UpgradeProfile(image));
    {
        // The program that used the chip before.
        ftdi_context* earlier = ftdi_new();
        ASSERT_NE(earlier, nullptr);
        ASSERT_EQ(ftdi_usb_open_desc(earlier, 0x0403, 0x6001, nullptr, "QelLeft1"), 0);
        ASSERT_EQ(ftdi_setflowctrl(earlier, SIO_RTS_CTS_HS), 0);
        ASSERT_EQ(ftdi_set_bitmode(earlier, 0x0F, BITMODE_BITBANG), 0);
        ftdi_usb_close(earlier);
        ftdi_free(earlier);
    }
    ASSERT_NE(bed.Bridge(0).ChipState().flow_control, 0u);
    ASSERT_NE(bed.Bridge(0).ChipState().bitmode, 0u);

    const std::vector<Qel::QELSystem> systems = bed.Manager().Discover({});
    ASSERT_EQ(PortNames(systems), std::vector<std::string>{"QelLeft1"});
    bed.Manager().Connect(systems[0].PortName());
    ASSERT_TRUE(bed.Manager().IsOpen());
    std::istringstream mcs(QelTest::WriteMcs(image));
    {
        Qel::FirmwareUpgrade engine(bed.Manager(), systems[0], mcs);
        ASSERT_TRUE(engine.StartUpgrade());
        ASSERT_TRUE(QelTest::WaitFor([&] { return engine.IsDone(); }, 2min));
        EXPECT_FALSE(engine.HasError());
    }
    const auto flash = bed.Bridge(0).WithDevice([](QelSim::Device& d) { return d.Flash(); });
    EXPECT_TRUE(flash == QelTest::FlashOrder(image)) << "flash differs from the image";
    EXPECT_EQ(bed.Bridge(0).ChipState().flow_control, 0u);
    EXPECT_EQ(bed.Bridge(0).ChipState().bitmode, 0u);
}

class SerialPortUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-tty-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Any file will do as the port: what counts is who has it open.
        node_ = folder_ + "/ttyQ7";
        std::ofstream(node_) << "";
        locks_ = folder_ + "/lock";
        std::filesystem::create_directory(locks_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    void Lock(const std::string& text) { std::ofstream(locks_ + "/LCK..ttyQ7", std::ios::binary) << text; }

    std::string folder_;
    std::string node_;
    std::string locks_;
};

TEST_F(SerialPortUserTest, AnOpenDescriptorNamesItsProcess) {
    EXPECT_FALSE(Qel::SerialPortUser(node_, locks_));
    const int fd = open(node_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto user = Qel::SerialPortUser(node_, locks_);
    close(fd);
    ASSERT_TRUE(user);
    EXPECT_NE(user->find("process " + std::to_string(getpid())), std::string::npos) << *user;
    EXPECT_FALSE(Qel::SerialPortUser(node_, locks_));
}

TEST_F(SerialPortUserTest, LockFilesOfRunningProcessesHoldThePort) {
    // A process that has ended, and been reaped: its lock is stale.
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    char ascii[16];
    std::snprintf(ascii, sizeof ascii, "%10d\n", static_cast<int>(getpid()));
    char stale[16];
    std::snprintf(stale, sizeof stale, "%10d\n", static_cast<int>(child));
    const std::int32_t own = getpid();
    std::string binary(sizeof own, '\0');
    std::memcpy(binary.data(), &own, sizeof own);
    struct Case {
        const char* what;
        std::string content;
        bool held;
    };
    const Case cases[] = {
        {"ascii, running", ascii, true},
        {"ascii, ended", stale, false},
        {"binary, running", binary, true},
        {"unreadable", "garbage", true},
        {"empty", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Lock(c.content);
        EXPECT_EQ(Qel::SerialPortUser(node_, locks_).has_value(), c.held);
    }
    std::filesystem::remove(locks_ + "/LCK..ttyQ7");
    EXPECT_FALSE(Qel::SerialPortUser(node_, locks_));
}

}  // namespace
