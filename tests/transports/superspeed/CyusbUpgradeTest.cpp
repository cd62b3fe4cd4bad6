// A firmware upgrade through the SuperSpeed manager and the emulated device:
// the simulated flash ends equal to the image, and an unplug part-way ends
// the run within its bound.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/McsImage.h"
#include "tests/support/UpgradeProfile.h"
#include "tests/transports/superspeed/CyusbBed.h"
#include "tests/upgrade/UpgradeTestSupport.h"
#include "upgrade/FirmwareUpgrade.h"

namespace {

using namespace std::chrono_literals;
using Qel::FirmwareUpgrade;
using Qel::FirmwareUpgradeStatus;
using QelTest::CyusbBed;
using QelTest::UpgradeProfile;

// Connect plugs a profile built from the image and makes the system record through
// UpgradeTest::MakeSystem. Only after that does it connect the manager by the profile's port name.
class CyusbUpgrade : public testing::Test {
protected:
    Qel::QELSystem Connect(const std::vector<std::uint8_t>& image) {
        const QelSim::Profile profile = UpgradeProfile(image);
        bed_.Plug(profile);
        Qel::QELSystem system = UpgradeTest::MakeSystem(&bed_.Cyusb());
        bed_.Cyusb().Connect(CyusbBed::PortOf(profile));
        EXPECT_TRUE(bed_.Cyusb().IsOpen());
        return system;
    }

    CyusbBed bed_;
};

TEST_F(CyusbUpgrade, TheFlashEndsEqualToTheImage) {
    // 96u << 10 is 98304 bytes.
    const auto image = QelTest::RandomImage(96u << 10, 96u << 10);
    Qel::QELSystem system = Connect(image);
    std::istringstream mcs(QelTest::WriteMcs(image));
    {
        FirmwareUpgrade engine(bed_.Cyusb(), system, mcs);
        ASSERT_TRUE(engine.StartUpgrade());
        ASSERT_TRUE(UpgradeTest::WaitFor([&] { return engine.IsDone(); }, std::chrono::minutes(3)));
        EXPECT_FALSE(engine.HasError());
        EXPECT_TRUE(engine.GetStatus().Has(FirmwareUpgradeStatus::VerifyOk));
    }
    const auto flash = bed_.WithDevice([](QelSim::Device& device) { return device.Flash(); });
    // The flash is compared with QelTest::FlashOrder of the image, not with the raw image bytes.
    EXPECT_TRUE(flash == QelTest::FlashOrder(image)) << "flash differs from the image";
}

TEST_F(CyusbUpgrade, AnUnplugPartWayEndsTheRunWithAnError) {
    const auto image = QelTest::RandomImage(96u << 10, 7);
    Qel::QELSystem system = Connect(image);
    std::istringstream mcs(QelTest::WriteMcs(image));
    FirmwareUpgrade engine(bed_.Cyusb(), system, mcs);
    ASSERT_TRUE(engine.StartUpgrade());
    // The unplug waits until at least 16384 bytes have gone out, so it lands part-way through the
    // transfer.
    ASSERT_TRUE(UpgradeTest::WaitFor([&] { return engine.BytesTransferred() >= 16u << 10; }, 60s));
    bed_.System().Unplug();
    const auto unplugged = std::chrono::steady_clock::now();
    // The bound: the upgrade's own retries of one unanswered exchange.
    ASSERT_TRUE(UpgradeTest::WaitFor([&] { return engine.IsDone(); }, 60s));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - unplugged);
    // The time from unplug to end is only recorded; the 60 s wait above is its sole bound.
    RecordProperty("ms_to_end_after_unplug", static_cast<int>(took.count()));
    // An interrupted run must end with an error and never report Verify OK.
    EXPECT_TRUE(engine.HasError());
    EXPECT_FALSE(engine.GetStatus().Has(FirmwareUpgradeStatus::VerifyOk));
}

}  // namespace
