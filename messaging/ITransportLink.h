// ITransportLink: what a transport is to the engine: a byte mover. The
// engine (CM_Common) owns the threads, the queue, the list and the parser;
// its sender thread writes through the link and its receiver thread (and the
// interrupt thread, for a link that has an interrupt channel) waits on the
// link for what arrives, which the link hands back through an ITransportSink.
//
// Threads and locks, call by call:
// - WriteBatch, Write, AfterListing: the sender thread, with the engine's
//   send mutex held (no other engine lock); the Settle a WriteBatch is given
//   releases it for the moment it delivers a message's events, and is only
//   called from within that WriteBatch.
// - BeginReceiving, Receive, EndReceiving: the receiver thread, no engine
//   lock held; Receive waits at most the transport's period.
// - ReceiveInterrupt: the interrupt thread, no engine lock held; waits at
//   most the channel's period.
// - Wake: the controlling thread once the open flag has cleared (and the
//   receiver, through the sink's LineLost); it ends every wait of the link at
//   once and may run while any of the calls above is in progress.
// - Close: the controlling thread, once every thread of the connection is
//   joined; it releases what the transport's Connect opened.
// Failure shows as a write outcome, or as LineLost for a line that is gone
// for good; a link never throws into the engine (a thread body that does is
// logged and ends).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "messaging/Message.h"

namespace Qel {

// How the engine takes what a link received. Every call may come from the
// receiver or the interrupt thread, with no engine lock held.
class ITransportSink {
public:
    virtual ~ITransportSink() = default;
    // Bytes of the stream, in arrival order; the parser matches them to the
    // listed messages.
    virtual void StreamBytes(std::span<const std::uint8_t> bytes) = 0;
    // Bytes that answer message `id` alone. True when taken, or dropped
    // because that message has already ended; false when `id` is not listed
    // yet (the sender lists it right after its write: try again after
    // AfterListing has run).
    virtual bool MessageBytes(int id, std::span<const std::uint8_t> bytes) = 0;
    // One unsolicited report, listed as an INTERRUPT message.
    virtual void Interrupt(std::span<const std::uint8_t> bytes) = 0;
    // The line is gone for good (a hang-up, an adapter that vanished): the
    // connection closes from here, every waiter of the engine and of the link
    // returns at once; the controlling thread's next Disconnect or Connect
    // joins the threads and closes the link.
    virtual void LineLost() = 0;
};

class ITransportLink {
public:
    using MessagePtr = std::shared_ptr<Message>;
    using Clock = std::chrono::steady_clock;

    enum class WriteOutcome {
        Written,             // every byte written before the deadline
        Failed,              // a write failed or wrote nothing: SEND_ERROR, SendFailed
        TimedOut,            // deadline passed first: TIMEOUT_ON_SEND, SendTimedOut
        FailedAfterTimeout,  // SendTimedOut raised, but the status ends SEND_ERROR
    };
    // The engine's end of one message's send: its status, its listing and its
    // events (delivered with the send mutex released for the moment).
    using Settle = std::function<void(WriteOutcome outcome)>;

    virtual ~ITransportLink() = default;

    // --- Write side (sender thread, send mutex held) ----------------------
    // Writes the messages the sender found queued, in order, and calls
    // `settle` once for each message it is done with, in order, as soon as
    // it likes (after each write, or all at the end); each message has its
    // own send timeout, counted from the moment the messages before it were
    // done. It may stop after the first outcome that is not Written; the
    // messages it did not settle stay queued for the next batch. It must
    // settle at least one. The default writes one message at a time through
    // Write and settles each right after its write, which is what a
    // transport that does not gather wants.
    virtual void WriteBatch(std::span<const MessagePtr> messages, std::chrono::milliseconds send_timeout,
                            const Settle& settle);
    // Writes one serialized report of `message` (its id is for links that
    // pair a read with each request); returns by `deadline` or soon after.
    // Only the default WriteBatch calls it.
    virtual WriteOutcome Write(const Message& message, std::span<const std::uint8_t> bytes, Clock::time_point deadline);
    // Right after `message` is listed (the list mutex not held): a link whose
    // receiver waits for its requests to be listed wakes it here.
    virtual void AfterListing(const Message& message);
    // Whether a failed write raises SendFailed; a link that shows a failure
    // only in the message status says false.
    virtual bool RaisesSendFailed() const { return true; }

    // --- Read side (receiver thread) ---------------------------------------
    // Around the receiver's waits, once each per connection.
    virtual void BeginReceiving() {}
    virtual void EndReceiving() {}
    // One bounded wait for what arrives, handed to `sink`. Called again and
    // again while the connection is open.
    virtual void Receive(ITransportSink& sink) = 0;

    // --- Interrupt channel (a thread of its own) ---------------------------
    // The name of the thread that reads the channel, or null for a link
    // without one (no thread is started).
    virtual const char* InterruptThreadName() const { return nullptr; }
    // One bounded wait for an unsolicited report, handed to sink.Interrupt.
    // False once the channel has nothing more to give: the thread then ends.
    virtual bool ReceiveInterrupt(ITransportSink& sink);

    // --- Closing (see above) ------------------------------------------------
    virtual void Wake() = 0;
    virtual void Close() = 0;
};

}  // namespace Qel
