/*
 * Implements an in-memory stream link for the engine. Write joins host bytes into whole frames (a
 * 7-byte header, then a payload unless the read bit is set, then a 2-byte CRC). It records each
 * frame and hands it to the peer outside the lock, then queues the peer's replies as timed
 * deliveries. Read hands the deliveries out in queue order once each is due, in pieces no larger
 * than the caller's buffer. ReadInterrupt serves injected reports from a separate queue. Connect
 * clears per-connection state, and Wake makes every waiting link call return. ScriptedPeer answers
 * closing reports itself, then consults its responder, then its script.
 */
#include "tests/support/LoopbackTransport.h"

#include <algorithm>

#include "records/QELSystem.h"

namespace QelTest {

namespace {
using Clock = std::chrono::steady_clock;
// The delivery thread re-tests the open flag this often, so Disconnect's join is quick.
constexpr auto kDeliverySlice = std::chrono::milliseconds(20);
}  // namespace

LoopbackTransport::LoopbackTransport(std::shared_ptr<IPeer> peer, Times times)
    : Qel::CM_Common("CM_TEST", times), peer_(std::move(peer)) {}

LoopbackTransport::~LoopbackTransport() {
    // Tears the connection down before the members the link methods use are destroyed.
    Disconnect();
}

std::vector<Qel::QELSystem> LoopbackTransport::Discover(const Qel::NamedList<std::string>&) {
    // When ReadyToOpen declines, the test's result function is not called.
    if (!ReadyToOpen()) return {};
    std::function<std::vector<Qel::QELSystem>()> result;
    {
        std::lock_guard lock(mutex_);
        // The function is copied under the lock and called after it is released, so it may use the
        // knobs, which lock `mutex_` themselves.
        result = discover_result_;
    }
    return result ? result() : std::vector<Qel::QELSystem>{};
}

void LoopbackTransport::Connect(const std::string& port) {
    if (!ReadyToOpen()) return;
    {
        std::lock_guard lock(mutex_);
        last_port_ = port;
        // A refused connect still records the port, but it leaves the previous state untouched and
        // starts nothing.
        if (refuse_connect_) return;
        // These resets keep queued replies, a half-received frame, a pending join, a lost line or
        // old due times from reaching the new connection. Write knobs, chunking and `host_frames_`
        // carry over.
        deliveries_.clear();
        interrupts_.clear();
        partial_frame_.clear();
        joined_.clear();
        join_remaining_ = 0;
        last_due_ = {};
        woken_ = false;
        line_lost_ = false;
    }
    // Called with `mutex_` released, because the link methods it may drive lock it.
    StartConnection(*this);
}

const Qel::LinkTraits& LoopbackTransport::Traits() const {
    static constexpr Qel::LinkTraits kTraits{false, "LoopbackInterrupts", Qel::AfterWriteTimeout::Nothing};
    return kTraits;
}

// Only the waiting deliveries and interrupts go. `partial_frame_` and the recorded host frames
// stay.
void LoopbackTransport::Close() {
    std::lock_guard lock(mutex_);
    deliveries_.clear();
    interrupts_.clear();
}

void LoopbackTransport::Wake() {
    {
        std::lock_guard lock(mutex_);
        // `woken_` stays set until the next Connect. Until then Read returns empty at once,
        // ReadInterrupt stops waiting, and an answer-early Write stops holding.
        woken_ = true;
    }
    wake_.notify_all();
}

// --- Knobs ------------------------------------------------------------------

void LoopbackTransport::SetRefuseConnect(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_connect_ = refuse;
}

void LoopbackTransport::SetDiscoverResult(std::function<std::vector<Qel::QELSystem>()> result) {
    std::lock_guard lock(mutex_);
    discover_result_ = std::move(result);
}

void LoopbackTransport::FailNextWrites(int count) {
    std::lock_guard lock(mutex_);
    fail_writes_ = count;
}

void LoopbackTransport::TimeOutNextWrites(int count) {
    std::lock_guard lock(mutex_);
    timeout_writes_ = count;
}

void LoopbackTransport::InjectReceived(const std::vector<std::uint8_t>& bytes) {
    {
        std::lock_guard lock(mutex_);
        // Placed at the front and due now, so the bytes come before every queued reply. Two
        // injections therefore come out last first.
        deliveries_.push_front({Clock::now(), bytes});
    }
    wake_.notify_all();
}

void LoopbackTransport::InjectInterrupt(const std::vector<std::uint8_t>& bytes) {
    {
        std::lock_guard lock(mutex_);
        interrupts_.push_back(bytes);
    }
    wake_.notify_all();
}

void LoopbackTransport::LoseLine() {
    {
        std::lock_guard lock(mutex_);
        line_lost_ = true;
    }
    wake_.notify_all();
}

void LoopbackTransport::SetChunking(std::size_t chunk_size, std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    chunk_size_ = chunk_size;
    chunk_gap_ = gap;
}

void LoopbackTransport::SetAnswerBeforeWriteCompletes(bool early) {
    std::lock_guard lock(mutex_);
    answer_early_ = early;
}

void LoopbackTransport::JoinNextReplies(int count) {
    std::lock_guard lock(mutex_);
    // Also throws away bytes already gathered from an earlier join. A count of zero or less leaves
    // replies unjoined.
    join_remaining_ = count;
    joined_.clear();
}

// --- Observations -----------------------------------------------------------

std::vector<std::vector<std::uint8_t>> LoopbackTransport::HostFrames() const {
    std::lock_guard lock(mutex_);
    return host_frames_;
}

std::size_t LoopbackTransport::HostFrameCount() const {
    std::lock_guard lock(mutex_);
    return host_frames_.size();
}

std::size_t LoopbackTransport::WriteAttempts() const {
    std::lock_guard lock(mutex_);
    return write_attempts_;
}

std::string LoopbackTransport::LastPort() const {
    std::lock_guard lock(mutex_);
    return last_port_;
}

bool LoopbackTransport::WaitForHostFrames(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // Write notifies `wake_` for each recorded frame, which lets this wait end as soon as enough
    // frames exist.
    return wake_.wait_for(lock, bound, [&] { return host_frames_.size() >= count; });
}

// --- Threads ----------------------------------------------------------------

Qel::LinkWrite LoopbackTransport::Write(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The count goes up before any check, so lost-line, failed and timed-out writes are all
    // counted.
    ++write_attempts_;
    if (line_lost_) return {0, Qel::LinkStatus::Gone};
    if (fail_writes_ > 0) {
        --fail_writes_;
        return {0, Qel::LinkStatus::Failed};
    }
    if (timeout_writes_ > 0) {
        --timeout_writes_;
        // A write that never completes: it blocks the sender until the send
        // timeout, and nothing reaches the peer.
        while (Clock::now() < deadline) wake_.wait_until(lock, deadline);
        return {0, Qel::LinkStatus::TimedOut};
    }
    // The engine writes every queued report in one go: the peer is handed
    // them one frame at a time, as a device's parser would cut them.
    partial_frame_.insert(partial_frame_.end(), bytes.begin(), bytes.end());
    std::vector<std::vector<std::uint8_t>> frames;
    for (;;) {
        // The header is id, hdr, context, length low and high, and address low and high, the same
        // layout DeviceFrame builds. Bit 0x80 of hdr marks a read, which carries no payload.
        if (partial_frame_.size() < 7) break;
        const bool read = (partial_frame_[1] & 0x80) != 0;
        const std::size_t len = partial_frame_[3] | static_cast<std::size_t>(partial_frame_[4]) << 8;
        // For example, hdr 0x02 with length 64 gives 7 + 64 + 2 = 73 bytes, and hdr 0x82 gives 9.
        // Lengths above kMaxPayload count only up to kMaxPayload.
        const std::size_t size = 7 + (read ? 0 : std::min<std::size_t>(len, Qel::HostReport::kMaxPayload)) + 2;
        if (partial_frame_.size() < size) break;
        frames.emplace_back(partial_frame_.begin(), partial_frame_.begin() + static_cast<std::ptrdiff_t>(size));
        partial_frame_.erase(partial_frame_.begin(), partial_frame_.begin() + static_cast<std::ptrdiff_t>(size));
    }
    for (std::vector<std::uint8_t>& frame : frames) {
        host_frames_.push_back(frame);
        // Notifies for each frame so WaitForHostFrames sees every one.
        wake_.notify_all();
        // The peer may be slow or take locks of its own: not under our mutex.
        lock.unlock();
        std::vector<PeerReply> replies = peer_ ? peer_->OnHostBytes(frame) : std::vector<PeerReply>{};
        lock.lock();
        if (answer_early_) {
            // An early answer ignores the scripted delays and is due at once.
            for (PeerReply& reply : replies) reply.delay = std::chrono::milliseconds{0};
            QueueReplies(std::move(replies));
            // Held until the receiver has read the replies and handed them
            // to the engine (bounded), so that they race the listing.
            wake_.notify_all();
            // Holds this write until `deliveries_` is empty and Read has started again after its
            // last hand-out, or until Wake or 2 s. The check covers every queued delivery, not
            // only these replies.
            wake_.wait_for(lock, std::chrono::seconds(2), [&] { return woken_ || (deliveries_.empty() && !handing_); });
            continue;
        }
        QueueReplies(std::move(replies));
    }
    wake_.notify_all();
    // Reports all bytes as written, even when the tail of an incomplete frame is still waiting in
    // `partial_frame_`.
    return {bytes.size(), Qel::LinkStatus::Ok};
}

void LoopbackTransport::QueueReplies(std::vector<PeerReply> replies) {
    const auto now = Clock::now();
    for (PeerReply& reply : replies) {
        // Due times never go backwards, so a short delay cannot overtake a long one.
        const auto due = std::max(now + reply.delay, last_due_);
        // Joined bytes take the due time of the last reply in the group, and the joined delivery
        // is never chunked.
        if (join_remaining_ > 0) {
            joined_.insert(joined_.end(), reply.bytes.begin(), reply.bytes.end());
            last_due_ = due;
            if (--join_remaining_ == 0) {
                deliveries_.push_back({due, std::move(joined_)});
                joined_.clear();
            }
            continue;
        }
        if (chunk_size_ == 0 || reply.bytes.size() <= chunk_size_) {
            deliveries_.push_back({due, std::move(reply.bytes)});
            last_due_ = due;
            continue;
        }
        // For example, a 10-byte reply with chunk size 4 and gap 3 ms is sent as 4, 4 and 2 bytes,
        // due at d, d+3 and d+6.
        auto chunk_due = due;
        for (std::size_t at = 0; at < reply.bytes.size(); at += chunk_size_) {
            const std::size_t end = std::min(reply.bytes.size(), at + chunk_size_);
            deliveries_.push_back(
                {chunk_due, std::vector<std::uint8_t>(reply.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                      reply.bytes.begin() + static_cast<std::ptrdiff_t>(end))});
            last_due_ = chunk_due;
            chunk_due += chunk_gap_;
        }
    }
}

Qel::LinkRead LoopbackTransport::Read(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(mutex_);
    // The engine reads again only once it has taken what the last read gave.
    if (handing_) {
        handing_ = false;
        wake_.notify_all();
    }
    if (line_lost_) return {0, Qel::LinkStatus::Gone, 0};
    if (woken_) return {};
    if (deliveries_.empty()) {
        // Returns empty after at most one slice, even when a delivery arrives meanwhile, so the
        // caller's loop re-checks its own state.
        wake_.wait_for(lock, kDeliverySlice);
        return {};
    }
    const auto now = Clock::now();
    const auto due = deliveries_.front().due;
    if (now < due) {
        // Only the front delivery is checked. A later entry waits behind it even if it is due
        // sooner.
        wake_.wait_until(lock, std::min(due, now + kDeliverySlice));
        return {};
    }
    std::vector<std::uint8_t>& bytes = deliveries_.front().bytes;
    // When the buffer is smaller than the delivery, the rest stays at the front for the next Read.
    const std::size_t count = std::min(bytes.size(), buffer.size());
    std::copy_n(bytes.begin(), count, buffer.begin());
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    if (bytes.empty()) deliveries_.pop_front();
    handing_ = true;
    return {count, Qel::LinkStatus::Ok, 0};
}

Qel::LinkRead LoopbackTransport::ReadInterrupt(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(mutex_);
    // Each call returns at most one whole report. Bytes beyond the buffer's size are dropped.
    wake_.wait_for(lock, kDeliverySlice, [this] { return !interrupts_.empty() || woken_; });
    if (interrupts_.empty()) return {};
    const std::vector<std::uint8_t> report = std::move(interrupts_.front());
    interrupts_.pop_front();
    const std::size_t count = std::min(report.size(), buffer.size());
    std::copy_n(report.begin(), count, buffer.begin());
    return {count, Qel::LinkStatus::Ok, 0};
}

// --- ScriptedPeer -----------------------------------------------------------

ScriptedPeer::ScriptedPeer(Responder responder) : responder_(std::move(responder)) {}

// Without a responder, each host frame takes one entry. An empty entry means that frame gets no
// answer.
void ScriptedPeer::Push(std::vector<PeerReply> replies) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(replies));
}

void ScriptedPeer::Push(std::vector<std::uint8_t> bytes, std::chrono::milliseconds delay) {
    Push(std::vector<PeerReply>{PeerReply{std::move(bytes), delay}});
}

void ScriptedPeer::SetAnswerClosing(bool answer) {
    std::lock_guard lock(mutex_);
    answer_closing_ = answer;
}

std::vector<std::vector<std::uint8_t>> ScriptedPeer::Received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<PeerReply> ScriptedPeer::OnHostBytes(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    // Every frame is recorded, including closing reports and frames the responder answers.
    received_.push_back(bytes);
    // Closing report: type 0x19 write (ID 4, HDR 0x09, CONTEXT 0).
    const bool closing = bytes.size() >= 3 && bytes[0] == 0x04 && bytes[1] == 0x09 && bytes[2] == 0x00;
    if (closing && answer_closing_) {
        // The acknowledgement is checked before the responder and the script, so closing reports
        // never use up a scripted entry.
        return {PeerReply{DeviceFrame(0x05, 0x49, 0, {}), std::chrono::milliseconds{0}}};
    }
    // When a responder is set, the script is never consulted.
    if (responder_) {
        return responder_(bytes);
    }
    if (script_.empty()) {
        return {};
    }
    std::vector<PeerReply> replies = std::move(script_.front());
    script_.pop_front();
    return replies;
}

// Length and address go in low byte first, and the CRC is appended low byte first. For example, a
// 2-byte payload gives an 11-byte frame.
std::vector<std::uint8_t> DeviceFrame(std::uint8_t id, std::uint8_t hdr, std::uint16_t addr,
                                      const std::vector<std::uint8_t>& payload, std::uint8_t context) {
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 9);
    for (std::uint8_t b : {id, hdr, context, static_cast<std::uint8_t>(payload.size() & 0xFF),
                           static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(addr & 0xFF),
                           static_cast<std::uint8_t>(addr >> 8)}) {
        frame.push_back(b);
    }
    for (std::uint8_t b : payload) {
        frame.push_back(b);
    }
    // The CRC covers the header and the payload, that is, every byte before it.
    const std::uint16_t crc = Qel::Crc16::Compute(frame);
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

}  // namespace QelTest
