/*
 * Moves host bytes through three timed stages in order: a link delay to the controller, the
 * controller's report queue, and a link delay back. FromHost feeds the first stage or skips a
 * stage whose time is zero, ToHost drains each due stage into the next, and every answer passes
 * through to_host_, so even unpaced answers are collected from ToHost.
 */
#include "sim/PacedLink.h"

#include <algorithm>

namespace QelSim {

PacedLink::PacedLink(Pacing pacing, Handler handler)
    : pacing_(pacing),
      handler_(std::move(handler)),
      from_host_(pacing.link_delay),
      controller_(pacing.report_time),
      to_host_(pacing.link_delay) {}

void PacedLink::SetPacing(const Pacing& pacing) {
    pacing_ = pacing;
    from_host_.SetDelay(pacing.link_delay);
    controller_.SetReportTime(pacing.report_time);
    to_host_.SetDelay(pacing.link_delay);
}

void PacedLink::FromHost(TimePoint now, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (pacing_.link_delay.count() > 0) {
        from_host_.Send(now, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        return;
    }
    ReachController(now, bytes);
}

void PacedLink::ReachController(TimePoint at, std::span<const std::uint8_t> bytes) {
    // Bytes keep going through the queue while any whole or partial report still waits there, even
    // after SetPacing drops report_time to zero, so later bytes cannot overtake earlier ones.
    if (pacing_.report_time.count() > 0 || controller_.Waiting() > 0 || controller_.PartlyArrived()) {
        controller_.Arrived(at, bytes);
        return;
    }
    Handle(at, bytes);
}

void PacedLink::Handle(TimePoint at, std::span<const std::uint8_t> bytes) {
    sent_.clear();
    handler_(at, bytes, sent_);
    // An answer never leaves before its report is handled, even when the handler stamps it
    // earlier.
    for (Answer& answer : sent_) to_host_.Send(std::max(answer.at, at), std::move(answer.bytes));
}

void PacedLink::ToHost(TimePoint now, std::vector<Answer>& out) {
    // Each stage's times are no earlier than the one before it, so one pass
    // in order moves everything that is due.
    LinkDelay::Chunk chunk;
    while (from_host_.Receive(now, chunk)) ReachController(chunk.at, chunk.bytes);
    ReportQueue::Report report;
    while (controller_.TakeHandled(now, report)) Handle(report.handled, report.bytes);
    while (to_host_.Receive(now, chunk)) out.push_back({chunk.at, std::move(chunk.bytes)});
}

std::optional<PacedLink::TimePoint> PacedLink::NextDue() const {
    std::optional<TimePoint> next;
    for (const std::optional<TimePoint> due :
         {from_host_.NextArrival(), controller_.NextHandled(), to_host_.NextArrival()}) {
        if (due && (!next || *due < *next)) next = due;
    }
    return next;
}

}  // namespace QelSim
