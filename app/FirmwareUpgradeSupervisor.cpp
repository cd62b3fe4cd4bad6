#include "app/FirmwareUpgradeSupervisor.h"

#include <array>

#include "upgrade/FirmwareUpgradeTypes.h"

namespace {

// Indexed by FirmwareUpgradeEvent id.
constexpr std::array<const char*, Qel::FirmwareUpgradeEvent::Count> kStageNames = {
    "",         "",           "Started",   "Initialize OK",        "Check ID OK", "Entered Upgrade Mode",
    "Erase OK", "Program OK", "Verify OK", "Leaving Upgrade Mode",
};

}  // namespace

FirmwareUpgradeSupervisor::FirmwareUpgradeSupervisor(Reporter& reporter) : reporter_(reporter) {}

std::string FirmwareUpgradeSupervisor::StageName(int event) {
    if (event < 0 || event >= static_cast<int>(kStageNames.size())) return {};
    return kStageNames[static_cast<std::size_t>(event)];
}

void FirmwareUpgradeSupervisor::OnEvent(void* /*sender*/, int event, int /*param*/) {
    if (event < 0 || event >= Qel::FirmwareUpgradeEvent::Count) return;
    const std::string name = StageName(event);
    if (!name.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        stages_.push_back(name);
    }
    reporter_.Stage(event);
}

std::vector<std::string> FirmwareUpgradeSupervisor::Stages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stages_;
}
