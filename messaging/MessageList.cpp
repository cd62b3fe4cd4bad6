/*
 * Keeps a connection's listed messages in two forms: open ones as shared Message pointers in send
 * order, and finished ones as compact records sorted by id, with any payload held beside them in a
 * map keyed by id. A message reaches the records through Add (when its status is already final) or
 * Finish, and both go through Archive. Archive stamps each record with a retention tick measured
 * from the time Clear recorded. DropExpired then pops records from the front once their tick is
 * too old. Status and response lookups search the open list first, then binary-search the records.
 */
#include "messaging/MessageList.h"

#include <algorithm>
#include <iterator>

namespace Qel {

// Example: 10000 ms gives ticks of 156,250,000 ns and 64 retention ticks. 10 ms would give 156,250
// ns, so the 1 ms floor applies and the result is 10 ticks. The 0x3FFF cap keeps retention far
// below the 2^16 wrap, which Expired relies on.
MessageList::RetentionClock::RetentionClock(std::int64_t retention_ms)
    : tick_ns(std::max<std::int64_t>(retention_ms * 1'000'000 / 64, 1'000'000)),
      retention_ticks(static_cast<std::uint16_t>(std::min<std::int64_t>(
          (std::max<std::int64_t>(retention_ms, 0) * 1'000'000 + tick_ns - 1) / tick_ns, 0x3FFF))) {}

std::uint16_t MessageList::RetentionClock::TickOf(std::int64_t ns_since_open) const {
    // Negative times count as tick 0. The cast keeps the tick modulo 2^16.
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(ns_since_open, 0) / tick_ns));
}

bool MessageList::RetentionClock::Expired(std::uint16_t sent, std::uint16_t now) const {
    // Ticks are whole: `now - sent` ticks apart means more than
    // (now - sent - 1) ticks of time have passed.
    return static_cast<std::uint16_t>(now - sent) > retention_ticks;
}

MessageList::MessageList(std::int64_t retention_ms) : clock_(retention_ms) {}

void MessageList::Clear(std::int64_t opened_ns) {
    opened_ns_ = opened_ns;
    open_.clear();
    finished_.clear();
    payloads_.clear();
}

void MessageList::Add(const MessagePtr& message, bool& awaited_ended) {
    // Add and Finish only ever OR into `awaited_ended` and never clear it, so the caller must set
    // it to false beforehand.
    message->SetListed();
    if (IsFinal(message->Status())) {
        Archive(*message, awaited_ended);
    } else {
        open_.push_back(message);
    }
}

MessageList::OpenList::iterator MessageList::Finish(OpenList::iterator it, bool& awaited_ended) {
    Archive(**it, awaited_ended);
    // Returns the element after the erased one, so a sweep over Open() can keep going.
    return open_.erase(it);
}

void MessageList::Archive(Message& m, bool& awaited_ended) {
    const DeviceReport& r = m.Response();
    const FinishedMessage record{m.Id(),
                                 clock_.TickOf(m.SentTimeNs() - opened_ns_),
                                 r.LEN,
                                 r.ADDR,
                                 r.ID,
                                 r.HDR,
                                 r.CONTEXT,
                                 static_cast<std::uint8_t>(m.Status()),
                                 static_cast<std::uint8_t>(r.Result()),
                                 static_cast<std::uint8_t>(r.Decoder().state)};
    // Empty payloads are not stored, and ResponseOf then restores an empty vector.
    if (!r.DATA.empty()) payloads_[record.id] = r.DATA;
    // Its SendAndWait still reads the message itself.
    awaited_ended = awaited_ended || m.Awaited();
    // Walks back from the end past records with larger ids, so finished_ stays sorted for
    // FindFinished. In-order ids take no steps. A duplicate id lands after its equals, and its
    // payload replaces the earlier one.
    auto at = finished_.end();
    while (at != finished_.begin() && std::prev(at)->id > record.id) --at;
    finished_.insert(at, record);
}

void MessageList::DropExpired() {
    // Records are in id order, which is send order but for the few that
    // waited in the queue behind a later interrupt: the front is the oldest,
    // and none leaves before its own retention time.
    const std::uint16_t now = clock_.TickOf(Message::NowNs() - opened_ns_);
    while (!finished_.empty() && clock_.Expired(finished_.front().sent_tick, now)) {
        // Erases the payload before pop_front, because the front record is still in use here.
        payloads_.erase(finished_.front().id);
        finished_.pop_front();
    }
}

Message* MessageList::FindOpen(int id) {
    for (const MessagePtr& m : open_) {
        // A linear scan of the open list is used, since open messages are not kept by id.
        if (m->Id() == id) return m.get();
    }
    return nullptr;
}

const MessageList::FinishedMessage* MessageList::FindFinished(int id) const {
    const auto it = std::lower_bound(finished_.begin(), finished_.end(), id,
                                     [](const FinishedMessage& f, int wanted) { return f.id < wanted; });
    return it != finished_.end() && it->id == id ? &*it : nullptr;
}

std::optional<DeviceReport> MessageList::ResponseOf(int id) {
    // An open message answers from its live Message and takes priority over any record with the
    // same id.
    if (const Message* m = FindOpen(id)) return m->Response();
    const FinishedMessage* f = FindFinished(id);
    if (f == nullptr) return std::nullopt;
    const auto payload = payloads_.find(f->id);
    return DeviceReport::Restored(ReportHeader{f->report_id, f->hdr, f->context, f->len, f->addr},
                                  payload != payloads_.end() ? payload->second : std::vector<std::uint8_t>{},
                                  static_cast<DecodeResult>(f->result), f->decode_state);
}

std::optional<MessageStatus> MessageList::StatusOf(int id) {
    if (const Message* m = FindOpen(id)) return m->Status();
    const FinishedMessage* f = FindFinished(id);
    return f != nullptr ? std::optional<MessageStatus>(static_cast<MessageStatus>(f->status)) : std::nullopt;
}

bool MessageList::Awaiting() const {
    return std::any_of(open_.begin(), open_.end(), [](const MessagePtr& m) {
        // Open INTERRUPT messages do not count as awaiting.
        return m->Status() == MessageStatus::SENT || m->Status() == MessageStatus::RX_PARTIAL;
    });
}

}  // namespace Qel
