/*
 * Keeps the timing of a serial line on a clock the caller drives. Host bytes read are stamped with
 * when each finishes arriving. Answer bytes are scheduled back to back from their ready time, with
 * loss, bit flips and pauses applied as they are queued. Inbound goes HostBytesRead, then
 * TakeHeard or TakeOneHeard; outbound goes QueueAnswer, then Sendable and Sent. NextDue tells the
 * caller when to look again.
 */
#include "sim/serial/LinePacer.h"

#include <algorithm>

namespace QelSim {

// Ten bits per byte: at 9600 baud, 10,000,000,000 / 9600 gives 1,041,666 ns per byte.
LinePacer::LinePacer(std::uint32_t baud, LineFaults faults)
    : byte_time_(baud == 0 ? Clock::duration::zero()
                           : std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::nanoseconds{10'000'000'000LL / static_cast<long long>(baud)})),
      faults_(faults) {}

void LinePacer::HostBytesRead(Clock::time_point now, std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t byte : bytes) {
        // On an idle line a byte starts at now, otherwise right after the one before. At 9600
        // baud, three bytes read at t are heard at about t+1.04, t+2.08 and t+3.13 ms.
        rx_line_free_ = std::max(rx_line_free_, now) + byte_time_;
        heard_.push_back({rx_line_free_, byte, false, false});
    }
}

std::vector<std::uint8_t> LinePacer::TakeHeard(Clock::time_point now) {
    std::vector<std::uint8_t> bytes;
    // Times in heard_ never decrease, so the first byte still due later ends the scan.
    while (!heard_.empty() && heard_.front().at <= now) {
        bytes.push_back(heard_.front().byte);
        heard_.pop_front();
    }
    return bytes;
}

bool LinePacer::TakeOneHeard(Clock::time_point now, std::uint8_t& byte, Clock::time_point& at) {
    if (heard_.empty() || heard_.front().at > now) return false;
    byte = heard_.front().byte;
    at = heard_.front().at;
    heard_.pop_front();
    return true;
}

void LinePacer::QueueAnswer(Clock::time_point ready, std::span<const std::uint8_t> bytes) {
    ++answers_queued_;
    // A ready time earlier than the one before it is raised to it, so answers keep their order.
    last_ready_ = std::max(last_ready_, ready);
    tx_line_free_ = std::max(tx_line_free_, last_ready_);
    // With pause_every 3, answers 3, 6, 9 and so on get a gap.
    const bool pause =
        faults_.pause_mid_report.count() > 0 && faults_.pause_every != 0 && answers_queued_ % faults_.pause_every == 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The gap comes before byte size/2; for 7 bytes, before the fourth. The byte before it
        // ends a run, so NextDue wakes for the bytes ahead of the gap.
        if (pause && i == bytes.size() / 2) {
            if (!outgoing_.empty()) outgoing_.back().end_of_run = true;
            tx_line_free_ += faults_.pause_mid_report;
        }
        ++bytes_queued_;
        Scheduled entry;
        tx_line_free_ += byte_time_;
        entry.at = tx_line_free_;
        entry.byte = bytes[i];
        entry.lost = faults_.lose_byte_every != 0 && bytes_queued_ % faults_.lose_byte_every == 0;
        if (faults_.flip_bit_every != 0 && bytes_queued_ % faults_.flip_bit_every == 0) {
            // A different bit each time, so that every bit position is hit.
            const unsigned flip = static_cast<unsigned>((bytes_queued_ / faults_.flip_bit_every) % 8);
            entry.byte = static_cast<std::uint8_t>(entry.byte ^ (1u << flip));
        }
        entry.last_of_answer = i + 1 == bytes.size();
        entry.end_of_run = entry.last_of_answer;
        outgoing_.push_back(entry);
    }
    // An empty answer has no last byte to count it, so it counts as sent here.
    if (bytes.empty()) ++answers_sent_;
}

std::vector<std::uint8_t> LinePacer::Sendable(Clock::time_point now, std::size_t limit) const {
    std::vector<std::uint8_t> bytes;
    for (const Scheduled& entry : outgoing_) {
        // Stops at the first byte not yet due, so bytes keep their order. Lost bytes are left out
        // and do not use up the limit.
        if (entry.at > now || bytes.size() >= limit) break;
        if (!entry.lost) bytes.push_back(entry.byte);
    }
    return bytes;
}

void LinePacer::Sent(Clock::time_point now, std::size_t count) {
    // Lost bytes go with the written ones around them: they were "sent"
    // into the void at their time.
    while (!outgoing_.empty() && outgoing_.front().at <= now) {
        const Scheduled& entry = outgoing_.front();
        if (!entry.lost) {
            // Due lost bytes are popped freely; the next byte that was not lost waits for a write.
            if (count == 0) break;
            --count;
        }
        if (entry.last_of_answer) ++answers_sent_;
        outgoing_.pop_front();
    }
}

std::optional<LinePacer::Clock::time_point> LinePacer::NextDue() const {
    std::optional<Clock::time_point> next;
    // The last byte read, not the first: the front end waits for the whole burst.
    if (!heard_.empty()) next = heard_.back().at;
    for (const Scheduled& entry : outgoing_) {
        // Only the first end of a run counts; the bytes before it are handled together at that
        // time.
        if (entry.end_of_run) {
            next = next ? std::min(*next, entry.at) : entry.at;
            break;
        }
    }
    return next;
}

}  // namespace QelSim
