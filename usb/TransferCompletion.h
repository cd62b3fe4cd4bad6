// TransferCompletion: the object that tells a caller one USB transfer has
// ended, and CompletionGroup, which lets a thread wait for any of several.
//
// A completion is bound to one transfer by the endpoint's BeginTransfer,
// which also records there whether the start failed; the USB event thread
// signals it when the transfer ends. Callers wait with a bound, test it, or
// reset it for reuse (manual reset: it stays signalled until Reset).
// Threads: any. Locks: mutex_ guards signalled_ and start_failed_; a group's
// mutex guards its generation counter. Signal never holds both; a group wait
// holds the group lock while it tests its members (group, then completion).
// Nothing here fails: waits answer true (signalled) or false (time out).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace Qel {

class CompletionGroup;

class TransferCompletion {
public:
    // A completion that also wakes `group` whenever it is signalled.
    explicit TransferCompletion(std::shared_ptr<CompletionGroup> group = nullptr);
    TransferCompletion(const TransferCompletion&) = delete;
    TransferCompletion& operator=(const TransferCompletion&) = delete;

    void Signal();
    void Reset();
    bool IsSignalled() const;
    // True as soon as it is signalled; false when `timeout` passed first.
    bool Wait(std::chrono::milliseconds timeout) const;

    // Set by BeginTransfer: whether the transfer it was last bound to could
    // not be started (then it never signals for that transfer).
    void MarkStarted(bool failed);
    bool StartFailed() const;

private:
    std::shared_ptr<CompletionGroup> group_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool signalled_ = false;     // guarded by mutex_
    bool start_failed_ = false;  // guarded by mutex_
};

// Wakes a waiter when any completion created with it is signalled.
class CompletionGroup {
public:
    // Index of a signalled member of `completions`, or -1 when none was
    // signalled within `timeout`. Completions need not all belong to this
    // group, but only members wake the wait early.
    int WaitAny(std::span<TransferCompletion* const> completions, std::chrono::milliseconds timeout);

private:
    friend class TransferCompletion;
    void Notify();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t generation_ = 0;  // guarded by mutex_
};

}  // namespace Qel
