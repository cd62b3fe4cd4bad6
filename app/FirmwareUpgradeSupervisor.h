// FirmwareUpgradeSupervisor: the console's handler for the ten events of a
// FirmwareUpgrade run. It hands every event to the session's reporter, which
// prints the stage's line in its own form, and keeps the stages the
// controller reported, in order, for the result, the history and an
// interrupted run's last word.
//
// OnEvent runs on the engine's worker thread; Stages may be
// called from any thread at any time (`mutex_` guards `stages_`). The
// reporter must outlive the supervisor.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/Reporter.h"
#include "messaging/IEventHandler.h"

class FirmwareUpgradeSupervisor : public Qel::IEventHandler {
public:
    explicit FirmwareUpgradeSupervisor(Reporter& reporter);

    void OnEvent(void* sender, int event, int param) override;

    // The stage names reported so far ("Started", "Erase OK", ...).
    std::vector<std::string> Stages() const;

    // The name the console gives the stage of event `event` after
    // "F/W Upgrade: "; empty for Done, Error and unknown ids.
    static std::string StageName(int event);

private:
    Reporter& reporter_;
    mutable std::mutex mutex_;
    std::vector<std::string> stages_;  // guarded by mutex_
};
