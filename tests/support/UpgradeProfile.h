// UpgradeProfile: the simulated system set up for a test that upgrades it and
// then looks at its flash, whatever transport carries the upgrade.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/Profile.h"
#include "tests/support/McsImage.h"

namespace QelTest {

// No waits in the controller's phases, the flash erased at the start, and
// `image` (in file order) as the firmware the upgrade is expected to write.
inline QelSim::Profile UpgradeProfile(const std::vector<std::uint8_t>& image) {
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.timing.SetAllPhases(0);
    profile.expected_firmware = FlashOrder(image);
    profile.flash_erased = true;
    return profile;
}

}  // namespace QelTest
