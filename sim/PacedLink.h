// PacedLink: the way from a front end's endpoint (socket, terminal, USB
// endpoint) to the simulated system and back, in time. Host bytes go in when
// they arrive at the endpoint; they reach the controller a link delay later,
// wait there for their turn (one report after another, the report time
// each) and are handed to the system when handled; each answer reaches the
// endpoint a link delay after the system sent it. Unpaced, bytes go to the
// system at once, as they came, and its answers come straight back.
//
// Plain value without threads or locks: the front end drives it from its one
// thread (or under its lock) and passes the time; the handler is called from
// FromHost and ToHost only, on that thread. The schedule depends only on the
// times passed in, never on how late the front end looks. Nothing fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sim/LinkDelay.h"
#include "sim/Pacing.h"
#include "sim/ReportQueue.h"

namespace QelSim {

class PacedLink {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Answer {
        TimePoint at;  // handed to the system's side: when it is sent; from ToHost: when it arrives
        std::vector<std::uint8_t> bytes;
    };

    // Hands host bytes (one report when the controller is paced) to the
    // system, which handles them at `at` and appends its answers, each with
    // the time it sends it (`at` or later; answers never overtake each other).
    using Handler =
        std::function<void(TimePoint at, std::span<const std::uint8_t> bytes, std::vector<Answer>& answers)>;

    PacedLink(Pacing pacing, Handler handler);

    // Applies to bytes and answers sent from now on.
    void SetPacing(const Pacing& pacing);
    const Pacing& GetPacing() const { return pacing_; }

    // Host bytes that arrived at the endpoint at `now`.
    void FromHost(TimePoint now, std::span<const std::uint8_t> bytes);
    // Moves everything due by `now` along and appends the answers that have
    // reached the endpoint by then to `out`, in order.
    void ToHost(TimePoint now, std::vector<Answer>& out);
    // When something is next due (bytes reach the controller, a report is
    // handled, an answer reaches the endpoint); empty when nothing waits.
    std::optional<TimePoint> NextDue() const;

private:
    void ReachController(TimePoint at, std::span<const std::uint8_t> bytes);
    void Handle(TimePoint at, std::span<const std::uint8_t> bytes);

    Pacing pacing_;
    Handler handler_;
    LinkDelay from_host_;
    ReportQueue controller_;
    LinkDelay to_host_;
    std::vector<Answer> sent_;  // the handler's answers, reused
};

}  // namespace QelSim
