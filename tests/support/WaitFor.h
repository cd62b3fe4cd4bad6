// Waits for a condition another thread or process brings about, looking
// every millisecond, until it holds or `bound` passes: a test asserts the
// result, so a condition that never comes fails the test instead of hanging
// it. For conditions that nothing signals to the test (a device double's
// counters, an engine's flags).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace QelTest {

inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace QelTest
