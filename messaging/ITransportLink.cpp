#include "messaging/ITransportLink.h"

namespace Qel {

void ITransportLink::WriteBatch(std::span<const MessagePtr> messages, std::chrono::milliseconds send_timeout,
                                const Settle& settle) {
    // Each report is settled before the next is written, so its status and
    // events never wait behind a later write.
    for (const MessagePtr& message : messages) {
        const auto deadline = Clock::now() + send_timeout;
        settle(Write(*message, message->Request().Serialize(), deadline));
    }
}

ITransportLink::WriteOutcome ITransportLink::Write(const Message&, std::span<const std::uint8_t>, Clock::time_point) {
    // A link that gathers overrides WriteBatch and never gets here.
    return WriteOutcome::Failed;
}

void ITransportLink::AfterListing(const Message&) {}

bool ITransportLink::ReceiveInterrupt(ITransportSink&) {
    return false;
}

}  // namespace Qel
