#include "messaging/ReportWriter.h"

#include <algorithm>

namespace Qel {

ReportWriter::ReportWriter(std::chrono::milliseconds send_timeout) : send_timeout_(send_timeout) {}

void ReportWriter::Start(ITransportLink& link) {
    link_ = &link;
    owed_.clear();
}

std::size_t ReportWriter::Write(std::span<const MessagePtr> messages, std::vector<Outcome>& outcomes) {
    if (messages.empty()) return 0;
    ITransportLink& link = *link_;
    const LinkTraits& traits = link.Traits();
    const std::size_t count = traits.pairs_answers ? 1 : messages.size();
    if (traits.pairs_answers) link.Expect(messages.front()->Id());

    // What is owed goes first: the device must never see a report cut short.
    bytes_ = owed_;
    owed_.clear();
    ends_.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<std::uint8_t>& report = messages[i]->Request().Serialize();
        bytes_.insert(bytes_.end(), report.begin(), report.end());
        ends_.push_back(bytes_.size());
    }
    outcomes.resize(std::max(outcomes.size(), count));

    std::size_t done = 0;  // bytes gone out
    std::size_t head = 0;  // first report without an outcome
    while (head < count) {
        // The report at the head gets the whole send timeout, counted from
        // the moment the reports before it were done.
        const std::size_t head_at_start = head;
        const LinkWrite result = link.Write(std::span<const std::uint8_t>(bytes_).subspan(done),
                                            ITransportLink::Clock::now() + send_timeout_);
        done += std::min(result.taken, bytes_.size() - done);
        while (head < count && ends_[head] <= done) outcomes[head++] = Outcome::Written;
        switch (result.status) {
            case LinkStatus::Ok:
            case LinkStatus::Idle:
                // A link that took nothing yet says it is done would be
                // asked again for ever.
                if (result.taken > 0 || head == count) continue;
                outcomes[head] = Outcome::Failed;
                return head + 1;
            case LinkStatus::TimedOut:
                // The report at the head when the write began went out
                // whole: the next one starts its own timeout.
                if (head > head_at_start || head == count) continue;
                outcomes[head] = AfterTimeout(std::span<const std::uint8_t>(bytes_).subspan(done, ends_[head] - done));
                return head + 1;
            case LinkStatus::Failed:
                if (head == count) continue;
                outcomes[head] = Outcome::Failed;
                return head + 1;
            case LinkStatus::Gone:
                if (head == count) return head;
                outcomes[head] = Outcome::Gone;
                return head + 1;
        }
    }
    return head;
}

ReportWriter::Outcome ReportWriter::AfterTimeout(std::span<const std::uint8_t> rest) {
    switch (link_->Traits().after_write_timeout) {
        case AfterWriteTimeout::Nothing:
            break;
        case AfterWriteTimeout::SendRest:
            owed_.assign(rest.begin(), rest.end());
            return Outcome::FailedAfterTimeout;
        case AfterWriteTimeout::PadWithZeros: {
            // One byte per write, so that a device that stopped taking bytes
            // costs one send timeout, not one per zero.
            static constexpr std::uint8_t kZero[1] = {0};
            for (std::size_t i = 0; i < HostReport::kMaxFrame; ++i) {
                const LinkWrite zero = link_->Write(kZero, ITransportLink::Clock::now() + send_timeout_);
                if (zero.status == LinkStatus::Gone) return Outcome::Gone;
                if (zero.status != LinkStatus::Ok) break;
            }
            break;
        }
    }
    return Outcome::TimedOut;
}

}  // namespace Qel
