#include "messaging/TransferWorker.h"

#include <chrono>
#include <utility>

#include "messaging/Message.h"

namespace Qel {

namespace {
constexpr std::chrono::milliseconds kRequestSlice{100};
}  // namespace

TransferWorker::TransferWorker(Raise raise, bool report_failure)
    : raise_(std::move(raise)), report_failure_(report_failure) {}

bool TransferWorker::Claim(Kind kind) {
    // Claiming the mark first keeps two callers from both making a request;
    // the worker waits for the request itself, not for the mark.
    int idle = Idle;
    if (!kind_.compare_exchange_strong(idle, kind)) {
        raise_(MessageEvent::TransferBusy, -1);
        return false;
    }
    return true;
}

void TransferWorker::Release() {
    kind_.exchange(Idle);
}

void TransferWorker::Submit(const Request& request) {
    {
        std::lock_guard lock(mutex_);
        request_ = request;
    }
    wake_.notify_all();
}

void TransferWorker::Wake() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
}

void TransferWorker::Run(const std::atomic<bool>& open, const Execute& execute) {
    std::unique_lock lock(mutex_);
    while (open) {
        wake_.wait_for(lock, kRequestSlice, [&] { return request_.has_value() || !open; });
        if (!open) break;
        if (!request_) continue;

        const Outcome outcome = execute(*request_);
        if (outcome.retry) {
            // The request stays pending; try again after a pause rather than
            // at once, which would only spin while resources are short.
            lock.unlock();
            raise_(MessageEvent::TransferSetupFailed, -1);
            lock.lock();
            wake_.wait_for(lock, kRequestSlice, [&] { return !open; });
            continue;
        }
        request_.reset();
        kind_.exchange(Idle);
        lock.unlock();
        if (outcome.failed && report_failure_) raise_(MessageEvent::TransferFailed, -1);
        raise_(MessageEvent::TransferDone, static_cast<int>(outcome.moved));
        lock.lock();
    }
    request_.reset();
    kind_.exchange(Idle);
}

}  // namespace Qel
