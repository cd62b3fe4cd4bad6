// ProgressMeter: turns the engine's byte counts, sampled at each poll of the
// programming phase, into progress reports with the transfer rate and the
// time left. The rate is the average since the first sample, which keeps it
// steady while the controller's buffer fills and drains.
//
// One thread (the session's); no locks. Times are given by the caller, so
// tests need no clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "app/Reporter.h"

class ProgressMeter {
public:
    using Clock = std::chrono::steady_clock;

    ProgressReport Sample(std::uint32_t bytes, std::uint32_t total, Clock::time_point now);

private:
    std::optional<Clock::time_point> first_time_;
    std::uint32_t first_bytes_ = 0;
};
