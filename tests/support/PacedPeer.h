// PacedPeer: a device side for the loopback transport that handles the
// host's reports one after another, `per_report` each, behind a link that
// delivers every frame `link_delay` after it was sent, both ways and
// pipelined. It wraps another peer, which decides what is answered; this one
// only decides when: a report's answer leaves once every report before it
// has been handled and its own handling is done, and arrives a link delay
// later. So a window of n reports and the poll behind it come back after
// about 2 x link_delay + (n + 1) x per_report.
//
// Called on the transport's sender thread; `mutex_` guards the handling
// clock, so that a test may read nothing of it and need not care.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "tests/support/LoopbackTransport.h"

namespace QelTest {

class PacedPeer : public IPeer {
public:
    PacedPeer(std::shared_ptr<IPeer> inner, std::chrono::milliseconds per_report, std::chrono::milliseconds link_delay)
        : inner_(std::move(inner)), per_report_(per_report), link_delay_(link_delay) {}

    std::vector<PeerReply> OnHostBytes(const std::vector<std::uint8_t>& bytes) override {
        std::vector<PeerReply> replies = inner_->OnHostBytes(bytes);
        std::lock_guard<std::mutex> guard(mutex_);
        const auto now = std::chrono::steady_clock::now();
        const auto handled = std::max(now + link_delay_, busy_until_) + per_report_;
        busy_until_ = handled;
        const auto delay = std::chrono::ceil<std::chrono::milliseconds>(handled + link_delay_ - now);
        for (PeerReply& reply : replies) reply.delay = std::max(reply.delay, delay);
        return replies;
    }

private:
    const std::shared_ptr<IPeer> inner_;
    const std::chrono::milliseconds per_report_;
    const std::chrono::milliseconds link_delay_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point busy_until_{};  // guarded by mutex_
};

}  // namespace QelTest
