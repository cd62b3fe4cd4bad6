// LiveTerminalReporter: the console's text on a terminal, with the progress
// line redrawn in place at every progress sample of the programming phase,
// followed by the transfer rate and the time left. Any other line first ends the
// progress line, so the stage lines and the error report read as in the
// plain text form.
//
// Threads and locks as TextReporter; `line_open_` is guarded by its mutex.
#pragma once

#include "app/TextReporter.h"

class LiveTerminalReporter : public TextReporter {
public:
    LiveTerminalReporter(std::ostream& out, std::ostream& chatter);

    void Progress(const ProgressReport& progress) override;

    // What follows the progress text: "  64.0 KiB/s, 12 s left".
    static std::string RateText(const ProgressReport& progress);

protected:
    void BeforeWrite() override;

private:
    bool line_open_ = false;  // guarded by mutex_
};
