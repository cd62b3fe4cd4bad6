// What the benchmark programs share: the median of their runs and a bounded
// wait for an upgrade run to end. Header only; each benchmark is a program
// of its own.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

#include "upgrade/FirmwareUpgrade.h"

namespace QelBench {

// The middle value (the upper one of an even count); `values` is not empty.
inline double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Waits until `engine`'s run has ended (done or failed) or `bound` has
// passed; false when the run was still going. Wakes at least every `slice`
// and calls `each_slice()` then, for a benchmark that samples the run's
// progress; it learns the end at once either way.
template <typename EachSlice>
bool WaitForRunEnd(const Qel::FirmwareUpgrade& engine, std::chrono::seconds bound, std::chrono::milliseconds slice,
                   EachSlice each_slice) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const bool ended = engine.WaitUntilEnded(slice);
        each_slice();
        if (ended) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

inline bool WaitForRunEnd(const Qel::FirmwareUpgrade& engine, std::chrono::seconds bound) {
    return WaitForRunEnd(engine, bound, std::chrono::milliseconds(100), [] {});
}

}  // namespace QelBench
