// ReportWriter: the engine's write side. It turns the messages the sender
// took from the queue into writes on the link and tells how each report's
// write ended, holding each report to its own send timeout.
//
// A stream link gets every queued report in one gathered write; a report
// whose deadline passes before it is whole ends there, and the reports
// behind it are written by the next call. A pairing link gets one report per
// call, after Expect. What the traits owe the stream after a timeout is paid
// here: the rest of the report ahead of the next write, or zero padding.
//
// Threads: the sender thread only (Start on the controlling thread before
// the sender runs). No locks of its own; nothing is shared. Failure shows
// only in the outcomes; nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "messaging/ITransportLink.h"
#include "messaging/Message.h"

namespace Qel {

class ReportWriter {
public:
    using MessagePtr = std::shared_ptr<Message>;

    enum class Outcome {
        Written,             // SENT
        Failed,              // SEND_ERROR, SendFailed
        TimedOut,            // TIMEOUT_ON_SEND, SendTimedOut
        FailedAfterTimeout,  // SendTimedOut, then SEND_ERROR: the rest still goes out
        Gone,                // SEND_ERROR; the connection is lost
    };

    explicit ReportWriter(std::chrono::milliseconds send_timeout);

    // A new connection through `link`: nothing is owed to it.
    void Start(ITransportLink& link);

    // Writes reports of `messages` from the front, in order, and fills
    // `outcomes` (from its start) with how each one it is done with ended;
    // returns how many that is: at least one when `messages` is not empty.
    // It stops after the first report that was not Written.
    std::size_t Write(std::span<const MessagePtr> messages, std::vector<Outcome>& outcomes);

private:
    // After `timed_out`'s deadline: pays what the traits say is owed. `rest`
    // is what is left of the report; the outcome it ends with.
    Outcome AfterTimeout(std::span<const std::uint8_t> rest);

    ITransportLink* link_ = nullptr;
    const std::chrono::milliseconds send_timeout_;
    std::vector<std::uint8_t> owed_;   // the rest of a report that timed out
    std::vector<std::uint8_t> bytes_;  // this call's gathered bytes
    std::vector<std::size_t> ends_;    // where each report ends in bytes_
};

}  // namespace Qel
