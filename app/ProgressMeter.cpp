#include "app/ProgressMeter.h"

#include <algorithm>

ProgressReport ProgressMeter::Sample(std::uint32_t bytes, std::uint32_t total, Clock::time_point now) {
    ProgressReport report;
    // After the image the engine feeds zero blocks until the controller says
    // its flash is programmed; those are not the image's, so the count shown
    // never passes the total.
    report.bytes = std::min(bytes, total);
    report.total = total;
    if (!first_time_) {
        first_time_ = now;
        first_bytes_ = bytes;
        return report;
    }
    const double seconds = std::chrono::duration<double>(now - *first_time_).count();
    // Too short a span, or no bytes yet, gives no rate worth showing.
    if (seconds < 0.05 || bytes <= first_bytes_) return report;
    report.rate = static_cast<double>(bytes - first_bytes_) / seconds;
    report.seconds_left = bytes >= total ? 0.0 : static_cast<double>(total - bytes) / report.rate;
    return report;
}
