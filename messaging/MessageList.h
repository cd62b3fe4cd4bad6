// MessageList: a connection's listed messages: the open ones, which may
// still change (SENT, RX_PARTIAL, INTERRUPT), in send order, and compact
// records of the finished ones, kept for Response and StatusOf until their
// retention time has passed, on a coarse retention clock.
//
// A plain structure with no lock of its own: the engine (CM_Common) holds
// its list mutex around every call, which also guards every field of every
// listed Message. Failure: lookups answer null or empty.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "messaging/IOReport.h"
#include "messaging/Message.h"

namespace Qel {

class MessageList {
public:
    using MessagePtr = std::shared_ptr<Message>;
    using OpenList = std::list<MessagePtr>;

    explicit MessageList(std::int64_t retention_ms);

    // Empties the list for a connection that opened at `opened_ns`
    // (Message::NowNs); records age from then.
    void Clear(std::int64_t opened_ns);

    // Lists a message the sender is done with, or an INTERRUPT message: a
    // final status goes straight to the records. `awaited_ended` is set when
    // a SendAndWait waits for a message that ended.
    void Add(const MessagePtr& message, bool& awaited_ended);
    // The open messages, oldest first, for the parser's sweeps.
    OpenList& Open() { return open_; }
    // Moves an open message whose status is now final to the records;
    // returns the next open one.
    OpenList::iterator Finish(OpenList::iterator it, bool& awaited_ended);
    // Drops the finished records that have outlived the retention time.
    void DropExpired();

    Message* FindOpen(int id);
    bool IsFinished(int id) const { return FindFinished(id) != nullptr; }
    std::optional<DeviceReport> ResponseOf(int id);
    std::optional<MessageStatus> StatusOf(int id);
    std::size_t Count() const { return open_.size() + finished_.size(); }
    // Whether a listed message still awaits its answer.
    bool Awaiting() const;

private:
    // A listed message that will not change any more: 16 bytes where the
    // Message was over a kilobyte, because an upgrade leaves one per block
    // for the whole retention time. A payload, which most answers during an
    // upgrade lack, is kept beside it in payloads_.
    struct FinishedMessage {
        std::int32_t id;
        // When it was sent, in retention ticks since the connection opened,
        // modulo 2^16: records leave long before it wraps.
        std::uint16_t sent_tick;
        std::uint16_t len;
        std::uint16_t addr;
        std::uint8_t report_id;
        std::uint8_t hdr;
        std::uint8_t context;
        std::uint8_t status;  // MessageStatus
        std::uint8_t result;  // DecodeResult
        std::uint8_t decode_state;
    };
    static_assert(sizeof(FinishedMessage) == 16);

    // A 64th of the retention time per tick, so a record leaves at most two
    // ticks (about 3 %) after its retention time has passed, and never before.
    struct RetentionClock {
        explicit RetentionClock(std::int64_t retention_ms);
        std::uint16_t TickOf(std::int64_t ns_since_open) const;
        // Whether a record sent at `sent` has outlived the retention time at `now`.
        bool Expired(std::uint16_t sent, std::uint16_t now) const;
        std::int64_t tick_ns;
        std::uint16_t retention_ticks;  // the retention time, rounded up to whole ticks
    };

    void Archive(Message& message, bool& awaited_ended);
    const FinishedMessage* FindFinished(int id) const;

    const RetentionClock clock_;
    std::int64_t opened_ns_ = 0;
    OpenList open_;
    // Ordered by id (ids grow in send order, so records are nearly always
    // appended); looked up by binary search.
    std::deque<FinishedMessage> finished_;
    std::unordered_map<int, std::vector<std::uint8_t>> payloads_;
};

}  // namespace Qel
