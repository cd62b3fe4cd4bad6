/*
 * Gives each Message a process-wide id, names and classifies statuses, stamps send and receive
 * times from the monotonic clock, and decodes bytes buffered for a message into its response
 * report.
 */
#include "messaging/Message.h"

#include <array>
#include <atomic>
#include <chrono>

namespace Qel {

namespace {
// Ids are never reused within a run; -1 never names a message.
std::atomic<int> next_message_id{1};

// Indexed by the enumerator's value, so the order must match MessageStatus from UNSENT (0) to
// PROCESSED_INTERRUPT (11).
constexpr std::array<std::string_view, 12> kStatusNames = {
    "UNSENT",         "SENT",
    "SEND_ERROR",     "TIMEOUT_ON_SEND",
    "RX_PARTIAL",     "RX_OK",
    "CANCELLED",      "TIMEOUT_ON_RXCV",
    "RX_ERROR_VALID", "RX_ERROR_INVALID",
    "INTERRUPT",      "PROCESSED_INTERRUPT",
};
}  // namespace

std::string_view StatusName(MessageStatus status) {
    const auto index = static_cast<std::size_t>(status);
    return index < kStatusNames.size() ? kStatusNames[index] : std::string_view{"UNKNOWN"};
}

bool IsFinal(MessageStatus status) {
    switch (status) {
        case MessageStatus::SEND_ERROR:
        case MessageStatus::TIMEOUT_ON_SEND:
        case MessageStatus::RX_OK:
        case MessageStatus::TIMEOUT_ON_RXCV:
        case MessageStatus::RX_ERROR_VALID:
        case MessageStatus::RX_ERROR_INVALID:
        case MessageStatus::PROCESSED_INTERRUPT:
            return true;
        // SENT, RX_PARTIAL, INTERRUPT and CANCELLED all count as not final.
        default:
            return false;
    }
}

MessageEventTrigger::~MessageEventTrigger() = default;

// fetch_add returns the old value, so the first message gets 1 and concurrent constructors never
// share an id.
Message::Message(const HostReport& request) : request_(request), id_(next_message_id.fetch_add(1)) {}

std::int64_t Message::NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Message::MarkSent() {
    sent_ns_ = NowNs();
}

void Message::MarkReceived() {
    received_ns_ = NowNs();
}

std::int64_t Message::ResponseTimeMs() const {
    // Before MarkReceived this is negative, since received_ns_ is still 0; before MarkSent,
    // MsSinceSent counts from the clock's epoch.
    return (received_ns_ - sent_ns_) / 1'000'000;
}

std::int64_t Message::MsSinceSent() const {
    return (NowNs() - sent_ns_) / 1'000'000;
}

void Message::AppendReceived(std::span<const std::uint8_t> bytes) {
    received_.insert(received_.end(), bytes.begin(), bytes.end());
}

std::uint8_t Message::DecodeReceived() {
    std::uint8_t last = 0x20;
    while (received_at_ < received_.size()) {
        last = received_[received_at_++];
        response_.Decode(last);
    }
    // The buffer and cursor reset together, so HasReceived stays false until AppendReceived adds
    // more.
    received_.clear();
    received_at_ = 0;
    return last;
}

}  // namespace Qel
