// When a simulated system's answers reach the host, apart from what they
// hold: how long its controller takes per report, and how long a frame takes
// across the link. Plain value, set at start-up from the command line (or by
// a test before it drives a front end).
#pragma once

#include <chrono>

namespace QelSim {

struct Pacing {
    // The controller handles host reports one after another, this long each;
    // an answer leaves when its report has been handled (0: at once).
    std::chrono::milliseconds report_time{0};
    // Every frame reaches the other side this long after it was sent, in
    // both directions, however many are on the way (0: at once).
    std::chrono::milliseconds link_delay{0};

    bool Paced() const { return report_time.count() > 0 || link_delay.count() > 0; }
};

}  // namespace QelSim
