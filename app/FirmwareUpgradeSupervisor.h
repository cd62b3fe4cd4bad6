// FirmwareUpgradeSupervisor: the console's receiver of what a FirmwareUpgrade
// run pushes: its ten events, each handed to the session's reporter, which
// prints the stage's line in its own form, and its progress samples, handed
// on as the reporter's progress with the time left. The stages the
// controller reports are appended, in order, to the run's own list, which
// the session reads for the result, the history and an interrupted run's
// last word once the run has ended.
//
// OnEvent and OnProgress run on the engine's worker thread, one at a time;
// the stage list is written there only, and read by its owner only after
// the engine's WaitUntilEnded, which orders every write before the read. The
// reporter and the list must outlive the supervisor.
#pragma once

#include <string>
#include <vector>

#include "app/Reporter.h"
#include "messaging/IEventHandler.h"
#include "upgrade/FirmwareUpgradeTypes.h"

class FirmwareUpgradeSupervisor : public Qel::IEventHandler {
public:
    FirmwareUpgradeSupervisor(Reporter& reporter, std::vector<std::string>& stages);

    void OnEvent(void* sender, int event, int param) override;
    void OnProgress(const Qel::FirmwareUpgradeProgress& progress);

    // The name the console gives the stage of event `event` after
    // "F/W Upgrade: "; empty for Done, Error and unknown ids.
    static std::string StageName(int event);
    // A progress sample as the reporters show it: never more bytes than the
    // total (the zero blocks after the image are not the image's), and the
    // time left at the rate so far, once there is one.
    static ProgressReport ReportOf(const Qel::FirmwareUpgradeProgress& progress);

private:
    Reporter& reporter_;
    std::vector<std::string>& stages_;
};
