/*
 * Turns an upgrade run's events into stage names, recorded in order, and hands each in-range event
 * on to the reporter. It also turns progress samples into reports clamped to the image size, with
 * the time left at the current rate. The stage table is indexed by event id, and its first two
 * entries are empty.
 */
#include "app/FirmwareUpgradeSupervisor.h"

#include <algorithm>
#include <array>

namespace {

// Indexed by FirmwareUpgradeEvent id.
constexpr std::array<const char*, Qel::FirmwareUpgradeEvent::Count> kStageNames = {
    "",         "",           "Started",   "Initialize OK",        "Check ID OK", "Entered Upgrade Mode",
    "Erase OK", "Program OK", "Verify OK", "Leaving Upgrade Mode",
};

}  // namespace

FirmwareUpgradeSupervisor::FirmwareUpgradeSupervisor(Reporter& reporter, std::vector<std::string>& stages)
    : reporter_(reporter), stages_(stages) {}

std::string FirmwareUpgradeSupervisor::StageName(int event) {
    if (event < 0 || event >= static_cast<int>(kStageNames.size())) return {};
    return kStageNames[static_cast<std::size_t>(event)];
}

void FirmwareUpgradeSupervisor::OnEvent(void* /*sender*/, int event, int /*param*/) {
    // Ids outside the table are dropped entirely: they are neither recorded nor passed to the
    // reporter.
    if (event < 0 || event >= Qel::FirmwareUpgradeEvent::Count) return;
    const std::string name = StageName(event);
    // Events with an empty name still reach the reporter, but are left out of the stage list.
    if (!name.empty()) stages_.push_back(name);
    reporter_.Stage(event);
}

void FirmwareUpgradeSupervisor::OnProgress(const Qel::FirmwareUpgradeProgress& progress) {
    reporter_.Progress(ReportOf(progress));
}

ProgressReport FirmwareUpgradeSupervisor::ReportOf(const Qel::FirmwareUpgradeProgress& progress) {
    ProgressReport report;
    report.bytes = std::min(progress.bytes, progress.total);
    report.total = progress.total;
    // With no positive rate yet, rate and seconds_left keep ProgressReport's defaults. Example:
    // total 1000, bytes 400 and rate 200 give (1000 - 400) / 200 = 3.0 seconds.
    if (progress.rate > 0) {
        report.rate = progress.rate;
        report.seconds_left =
            progress.bytes >= progress.total ? 0.0 : static_cast<double>(progress.total - progress.bytes) / progress.rate;
    }
    return report;
}
