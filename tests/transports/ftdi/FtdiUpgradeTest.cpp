// Whole firmware upgrades through CM_FTDI and the emulated bridge: the flash
// ends equal to the image, and a chip pulled out part-way ends the run with
// an error within its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <vector>

#include "tests/support/McsImage.h"
#include "tests/support/UpgradeProfile.h"
#include "tests/transports/ftdi/FtdiBed.h"
#include "upgrade/FirmwareUpgrade.h"

namespace {

using namespace std::chrono_literals;
using QelTest::UpgradeProfile;

TEST(FtdiUpgrade, TheFlashEndsEqualToTheImage) {
    const auto image = QelTest::RandomImage(256u << 10, 15);
    QelTest::FtdiBed bed;
    bed.Add("QelU0001", UpgradeProfile(image));
    const std::vector<Qel::QELSystem> systems = bed.Manager().Discover({});
    ASSERT_EQ(systems.size(), 1u);
    bed.Manager().Connect(systems[0].PortName());
    ASSERT_TRUE(bed.Manager().IsOpen());

    std::istringstream mcs(QelTest::WriteMcs(image));
    {
        Qel::FirmwareUpgrade engine(bed.Manager(), systems[0], mcs);
        ASSERT_TRUE(engine.StartUpgrade());
        ASSERT_TRUE(QelTest::WaitFor([&] { return engine.IsDone(); }, 5min));
        EXPECT_FALSE(engine.HasError());
        EXPECT_EQ(engine.GetErrors().value, 0);
        EXPECT_EQ(engine.TotalBytes(), image.size());
    }
    const auto flash = bed.Bridge(0).WithDevice([](QelSim::Device& d) { return d.Flash(); });
    EXPECT_TRUE(flash == QelTest::FlashOrder(image)) << "flash differs from the image";
    EXPECT_EQ(bed.Device(0).bad_crc, 0u);
    EXPECT_EQ(bed.SkippedBytes(0), 0u);
}

TEST(FtdiUpgrade, AChipPulledOutPartWayEndsTheRunWithAnErrorInTime) {
    const auto image = QelTest::RandomImage(512u << 10, 16);
    QelSim::Profile profile = UpgradeProfile(image);
    // A slow flash keeps the run in its programming phase long enough.
    profile.timing.program_rate = 100000;
    QelTest::FtdiBed bed;
    bed.Add("QelU0002", profile);
    const std::vector<Qel::QELSystem> systems = bed.Manager().Discover({});
    ASSERT_EQ(systems.size(), 1u);
    bed.Manager().Connect(systems[0].PortName());

    std::istringstream mcs(QelTest::WriteMcs(image));
    Qel::FirmwareUpgrade engine(bed.Manager(), systems[0], mcs);
    ASSERT_TRUE(engine.StartUpgrade());
    ASSERT_TRUE(QelTest::WaitFor([&] { return engine.BytesTransferred() >= 16u << 10; }, 2min));
    bed.Bridge(0).Unplug();
    const auto unplugged = std::chrono::steady_clock::now();
    // Each unanswered poll costs the response timeout (1 s here), and the
    // engine gives up after a handful of them.
    ASSERT_TRUE(QelTest::WaitFor([&] { return engine.IsDone(); }, 60s));
    EXPECT_TRUE(engine.HasError());
    EXPECT_LT(std::chrono::steady_clock::now() - unplugged,
              std::chrono::milliseconds((Qel::FirmwareUpgrade::kDefaultUnansweredLimit + 2) * 1000));
    EXPECT_LT(engine.BytesTransferred(), image.size());
    bed.Manager().Disconnect();
    EXPECT_FALSE(bed.Manager().IsOpen());
}

}  // namespace
