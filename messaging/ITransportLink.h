// ITransportLink: what a transport is to the engine: a byte mover and a
// small traits record. The engine (CM_Common) owns the threads, the queue,
// the list, the parser, the batching of writes, the bytes owed after a
// write that timed out, and the one path for a device that is gone; the
// link only writes, reads, wakes and closes.
//
// Threads and locks, call by call (no engine lock is held in any of them):
// - Expect, Write: the sender thread. For a link that pairs answers, Expect
//   (id) comes right before the Write of that message's report.
// - Read: the receiver thread. ReadInterrupt: the interrupt thread, which
//   runs only for a link whose traits name it. Each waits at most the link's
//   own period (well under a second) for something to arrive.
// - Wake: any thread, once the connection is closing or lost; it ends every
//   wait of the link at once, now and later, until the transport opens its
//   device again, and may run while any call above is in progress.
// - Close: the controlling thread, once every thread of the connection is
//   joined; it releases what the transport's Connect opened.
// Failure shows only in the statuses below; a link never throws into the
// engine (a thread body that does is logged and ends).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace Qel {

enum class LinkStatus {
    Ok,        // Write: every byte taken. Read: `count` bytes arrived.
    Idle,      // Read: nothing arrived within the period, or the link was woken.
    TimedOut,  // Write: the deadline passed first.
    Failed,    // Write: the write failed, the device is still there.
               // ReadInterrupt: the channel has nothing more to give (its
               // thread ends; the connection goes on).
    Gone,      // The device is gone for good (unplugged, hung up, the peer
               // closed the connection): the connection is lost.
};

struct LinkWrite {
    std::size_t taken = 0;  // bytes that went out, whatever the status
    LinkStatus status = LinkStatus::Ok;
};

struct LinkRead {
    std::size_t count = 0;  // bytes placed at the start of the buffer
    LinkStatus status = LinkStatus::Idle;
    int answer_id = 0;  // a pairing link: the message these bytes answer
};

// What the stream is owed once a report's write has timed out.
enum class AfterWriteTimeout {
    // Nothing: the report is given up (TIMEOUT_ON_SEND).
    Nothing,
    // The rest of the report, ahead of the next one, so that the device never
    // sees a report cut short; like a send still pending after its timeout,
    // the report ends SEND_ERROR (after SendTimedOut).
    SendRest,
    // As many zero bytes as the longest report has (one per write, each with
    // its own send timeout, until one does not go out): they complete a report
    // the device took only part of, and its parser then finds the start of
    // the next one (TIMEOUT_ON_SEND).
    PadWithZeros,
};

struct LinkTraits {
    // Each read brings the answer to one message (LinkRead::answer_id): the
    // engine calls Expect (id) before it writes that message, one report per
    // write. Otherwise the link is a byte stream: the engine writes every
    // queued report in one gathered write and the parser matches the answers
    // to the requests in the order they were sent.
    bool pairs_answers = false;
    // Name of the thread that reads the interrupt channel; none without one.
    const char* interrupt_thread = nullptr;
    AfterWriteTimeout after_write_timeout = AfterWriteTimeout::Nothing;
};

class ITransportLink {
public:
    using Clock = std::chrono::steady_clock;

    // The buffer every Read and ReadInterrupt is given.
    static constexpr std::size_t kReadSize = 4096;

    virtual ~ITransportLink() = default;

    // Fixed for the link's lifetime.
    virtual const LinkTraits& Traits() const = 0;

    // Writes `bytes`, returning when all went out (Ok), the deadline passed
    // (TimedOut, soon after it), a write failed (Failed) or the device is
    // gone (Gone); `taken` counts what went out in every case.
    virtual LinkWrite Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) = 0;
    // Waits for what arrives and places it in `buffer`: Ok with the count,
    // Idle after the link's period or a Wake, Gone once the device is gone.
    virtual LinkRead Read(std::span<std::uint8_t> buffer) = 0;
    // The interrupt channel, for links whose traits name its thread: one
    // unsolicited report (Ok), nothing this period (Idle), the channel ended
    // (Failed) or the device gone (Gone).
    virtual LinkRead ReadInterrupt(std::span<std::uint8_t> buffer) {
        (void)buffer;
        return {0, LinkStatus::Failed, 0};
    }
    // Pairing links: the next report written is message `id`; its answer
    // comes back from Read with that id.
    virtual void Expect(int id) { (void)id; }

    virtual void Wake() = 0;
    virtual void Close() = 0;
};

}  // namespace Qel
