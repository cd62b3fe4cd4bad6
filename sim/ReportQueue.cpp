/*
 * Cuts the host byte stream into whole reports and stamps each with when the controller finishes
 * it; TakeHandled then releases them in that order once due.
 */
#include "sim/ReportQueue.h"

#include <algorithm>

#include "sim/Frame.h"

namespace QelSim {

void ReportQueue::Arrived(TimePoint now, std::span<const std::uint8_t> bytes) {
    partial_.insert(partial_.end(), bytes.begin(), bytes.end());
    std::size_t begin = 0;  // the first byte not yet in a whole report
    for (;;) {
        while (report_start_ < partial_.size() && !IsHostReportId(partial_[report_start_])) ++report_start_;
        const std::size_t have = partial_.size() - report_start_;
        if (have < kHostHeaderSize) break;
        const std::size_t size = HostFrameSize(std::span(partial_).subspan(report_start_).first<kHostHeaderSize>());
        if (have < size) break;
        const std::size_t end = report_start_ + size;
        // With report_time 5 ms, reports arriving at 0 and 1 ms are handled at 5 and 10 ms, one
        // arriving at 20 ms at 25 ms.
        last_handled_ = std::max(last_handled_, now) + report_time_;
        // The copy starts at `begin`, so bytes skipped before a report id travel with that report.
        waiting_.push_back(
            {last_handled_, std::vector<std::uint8_t>(partial_.begin() + static_cast<std::ptrdiff_t>(begin),
                                                      partial_.begin() + static_cast<std::ptrdiff_t>(end))});
        begin = report_start_ = end;
    }
    partial_.erase(partial_.begin(), partial_.begin() + static_cast<std::ptrdiff_t>(begin));
    report_start_ -= begin;
}

bool ReportQueue::TakeHandled(TimePoint now, Report& report) {
    // Handled times never decrease, so only the front needs checking.
    if (waiting_.empty() || waiting_.front().handled > now) return false;
    report = std::move(waiting_.front());
    waiting_.pop_front();
    return true;
}

std::optional<ReportQueue::TimePoint> ReportQueue::NextHandled() const {
    if (waiting_.empty()) return std::nullopt;
    return waiting_.front().handled;
}

}  // namespace QelSim
