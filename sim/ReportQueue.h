// ReportQueue: a controller that handles host reports one after another, a
// set time each. A report is handled that long after the previous one was
// handled, or after it arrived when the controller was idle; reports that
// arrive meanwhile wait in order. A report arrives with its last byte.
//
// The byte stream is cut into reports by their headers alone (the device
// decodes and checks them when they are handled); bytes that cannot start a
// report travel with the report after them, which costs no time.
//
// Plain value without threads or locks: the caller passes the time and
// drives it from one thread. Nothing fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace QelSim {

class ReportQueue {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Report {
        TimePoint handled;  // when the controller is done with it
        std::vector<std::uint8_t> bytes;
    };

    explicit ReportQueue(std::chrono::milliseconds report_time = {}) : report_time_(report_time) {}

    void SetReportTime(std::chrono::milliseconds report_time) { report_time_ = report_time; }

    // Host bytes that reached the controller at `now`, split or joined anyhow.
    void Arrived(TimePoint now, std::span<const std::uint8_t> bytes);
    // The oldest report handled by `now`; false when none is.
    bool TakeHandled(TimePoint now, Report& report);
    // When the oldest waiting report is handled; empty when none waits.
    std::optional<TimePoint> NextHandled() const;
    // Whole reports waiting, and whether part of one has come.
    std::size_t Waiting() const { return waiting_.size(); }
    bool PartlyArrived() const { return !partial_.empty(); }

private:
    std::chrono::milliseconds report_time_;
    std::vector<std::uint8_t> partial_;  // bytes of the report still arriving
    std::size_t report_start_ = 0;       // where it starts in partial_, after bytes that cannot
    std::deque<Report> waiting_;         // handled times never decrease
    TimePoint last_handled_{};
};

}  // namespace QelSim
