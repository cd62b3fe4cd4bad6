/*
 * Signal sets a manual-reset flag under the completion's own lock, wakes threads in Wait, then
 * bumps its group's generation. WaitAny scans each member's flag under the group lock and sleeps
 * until the generation moves or the deadline passes.
 */
#include "usb/TransferCompletion.h"

#include <utility>

namespace Qel {

TransferCompletion::TransferCompletion(std::shared_ptr<CompletionGroup> group) : group_(std::move(group)) {}

void TransferCompletion::Signal() {
    {
        std::lock_guard lock(mutex_);
        signalled_ = true;
    }
    // Both notifications happen after mutex_ is released, so Signal never holds the completion
    // lock and the group lock together.
    changed_.notify_all();
    if (group_) {
        group_->Notify();
    }
}

void TransferCompletion::Reset() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
}

bool TransferCompletion::IsSignalled() const {
    std::lock_guard lock(mutex_);
    return signalled_;
}

bool TransferCompletion::Wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return signalled_; });
}

void TransferCompletion::MarkStarted(bool failed) {
    std::lock_guard lock(mutex_);
    start_failed_ = failed;
}

bool TransferCompletion::StartFailed() const {
    std::lock_guard lock(mutex_);
    return start_failed_;
}

void CompletionGroup::Notify() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
    }
    changed_.notify_all();
}

int CompletionGroup::WaitAny(std::span<TransferCompletion* const> completions, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    for (;;) {
        // A signal that lands between this scan and the wait bumps the
        // generation under our lock, so it cannot be missed.
        const std::uint64_t seen = generation_;
        for (std::size_t i = 0; i < completions.size(); ++i) {
            if (completions[i]->IsSignalled()) {
                return static_cast<int>(i);
            }
        }
        // Every pass waits against the one fixed deadline, so repeated wakeups cannot stretch the
        // total wait past timeout; false means the deadline came with no new signal.
        if (!changed_.wait_until(lock, deadline, [&] { return generation_ != seen; })) {
            return -1;
        }
    }
}

}  // namespace Qel
