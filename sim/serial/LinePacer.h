// LinePacer: the timing and the faults of the simulated system's serial
// line, apart from any file descriptor so that they can be reasoned about
// (and tested) with a hand-driven clock.
//
// Host bytes are heard one byte time after each other (10 bits per byte at
// the baud rate), starting when they were read; answers leave in order, each
// no earlier than it is ready, one byte time per byte. At 0 baud a
// byte takes no time. Lost bytes are dropped from what is written, flipped
// ones changed, and a pause is a gap in the answer's schedule.
//
// No threads and no locks: used by the front end's one thread. Nothing fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "sim/serial/SerialOptions.h"

namespace QelSim {

class LinePacer {
public:
    using Clock = std::chrono::steady_clock;

    LinePacer(std::uint32_t baud, LineFaults faults);

    // Host bytes read from the line at `now`.
    void HostBytesRead(Clock::time_point now, std::span<const std::uint8_t> bytes);
    // The host bytes the system has heard by `now`, in order.
    std::vector<std::uint8_t> TakeHeard(Clock::time_point now);
    // The next host byte heard by `now` and when it was complete on the line
    // (which is when a unit starts to answer, however late we look); false
    // when none is due.
    bool TakeOneHeard(Clock::time_point now, std::uint8_t& byte, Clock::time_point& at);

    // An answer that may start on the line at `ready` (after the answers
    // queued before it).
    void QueueAnswer(Clock::time_point ready, std::span<const std::uint8_t> bytes);
    // Up to `limit` bytes that may be written by `now` (lost ones left out).
    // The caller writes a prefix of them and reports its length to Sent.
    std::vector<std::uint8_t> Sendable(Clock::time_point now, std::size_t limit) const;
    void Sent(Clock::time_point now, std::size_t count);

    // Answers whose last byte has gone out (or was lost).
    std::uint64_t AnswersSent() const { return answers_sent_; }
    // When the front end next has to act: the last host byte read is heard,
    // or a run of answer bytes (up to an answer's end or a pause) is
    // complete; empty when nothing waits. Bytes in between are handled in
    // one go at that time, as a USB adapter hands them on in packets, which
    // keeps the front end from waking for every byte.
    std::optional<Clock::time_point> NextDue() const;
    // Host bytes read but not heard yet.
    std::size_t Unheard() const { return heard_.size(); }

private:
    struct Scheduled {
        Clock::time_point at;
        std::uint8_t byte = 0;
        bool lost = false;
        bool last_of_answer = false;
        bool end_of_run = false;  // last of an answer, or last before a pause
    };

    Clock::duration byte_time_;
    LineFaults faults_;
    std::deque<Scheduled> heard_;       // host to system
    std::deque<Scheduled> outgoing_;    // system to host
    Clock::time_point rx_line_free_{};  // the last host byte is heard then
    Clock::time_point tx_line_free_{};  // the last answer byte is out then
    Clock::time_point last_ready_{};    // answers never overtake each other
    std::uint64_t answers_queued_ = 0;
    std::uint64_t bytes_queued_ = 0;
    std::uint64_t answers_sent_ = 0;
};

}  // namespace QelSim
