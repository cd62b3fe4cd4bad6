// LinkDelay: one direction of a link with latency. Every chunk sent arrives
// a fixed time after it was sent, in the order sent, however many are on
// the way: the link is pipelined, so its throughput is unchanged and only
// latency is added. A chunk sent with a later time than the delay allows
// (an answer the system means to send later) arrives that much later, and
// never before an earlier chunk.
//
// Plain value without threads or locks: the caller passes the time and
// drives it from one thread. Nothing fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace QelSim {

class LinkDelay {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Chunk {
        TimePoint at;  // when it arrives at the far side
        std::vector<std::uint8_t> bytes;
    };

    explicit LinkDelay(std::chrono::milliseconds delay = {}) : delay_(delay) {}

    void SetDelay(std::chrono::milliseconds delay) { delay_ = delay; }
    std::chrono::milliseconds Delay() const { return delay_; }

    void Send(TimePoint sent, std::vector<std::uint8_t> bytes);
    // The oldest chunk that has arrived by `now`; false when none has.
    bool Receive(TimePoint now, Chunk& chunk);
    // When the oldest chunk on the way arrives; empty when none is.
    std::optional<TimePoint> NextArrival() const;
    bool Empty() const { return on_the_way_.empty(); }

private:
    std::chrono::milliseconds delay_;
    std::deque<Chunk> on_the_way_;  // arrival times never decrease
};

}  // namespace QelSim
