/*
 * Keeps chunks in a queue in the order they are sent. Send stamps each chunk with its arrival
 * time, Receive pops the front chunk once that time has come, and NextArrival tells the caller
 * when the next chunk is due.
 */
#include "sim/LinkDelay.h"

#include <algorithm>

namespace QelSim {

void LinkDelay::Send(TimePoint sent, std::vector<std::uint8_t> bytes) {
    TimePoint at = sent + delay_;
    // Holds a chunk back until the last one queued has arrived. With a 10 ms delay, if A is sent
    // at 50 (arriving at 60) and B is then sent at 20, B arrives at 60, not 30.
    if (!on_the_way_.empty()) at = std::max(at, on_the_way_.back().at);
    on_the_way_.push_back({at, std::move(bytes)});
}

bool LinkDelay::Receive(TimePoint now, Chunk& chunk) {
    if (on_the_way_.empty() || on_the_way_.front().at > now) return false;
    chunk = std::move(on_the_way_.front());
    on_the_way_.pop_front();
    return true;
}

std::optional<LinkDelay::TimePoint> LinkDelay::NextArrival() const {
    if (on_the_way_.empty()) return std::nullopt;
    return on_the_way_.front().at;
}

}  // namespace QelSim
