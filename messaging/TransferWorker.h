// TransferWorker: the memory-transfer machinery every transport shares: the
// busy mark, the one pending request, and the worker thread that carries it
// out and reports the end.
//
// A transport's TransferToDevice/TransferFromDevice claim the mark (Claim;
// TransferBusy when another transfer is pending or running), prepare the
// request and Submit it, or Release the mark when they refuse after
// claiming. Run is the worker's thread body (started by the engine as a
// thread of the connection, with Wake as its wake-up): it waits in 100 ms
// slices for a request, hands it to the transport's Execute function
// (IMemoryTransfer::Execute), then clears the mark and raises TransferFailed
// (when the transfer failed and the transport reports failures) and
// TransferDone with the bytes moved.
//
// Threads: Claim/Submit/Release from callers, Run on the worker, Wake from
// the controlling thread. mutex_ guards request_ and is held by the worker
// for a whole transfer; the mark is an atomic changed by exchange only.
// Events are raised with no lock held, so handlers may start the next one.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "messaging/IConnectionManager.h"

namespace Qel {

class TransferWorker {
public:
    enum Kind : int { Idle = 0, ToDevice = 1, FromDevice = 2 };

    struct Request {
        Kind kind = Idle;
        TransferData* data = nullptr;  // the caller's, alive until TransferDone
        std::uint32_t address = 0;     // start address on the device
        std::uint32_t length = 0;      // bytes to move (after any padding)
        int tag = 0;                   // further caller value, transport-specific
        std::array<std::uint8_t, 16> identifier{};
    };

    struct Outcome {
        std::size_t moved = 0;  // reported by TransferDone
        bool failed = false;    // raises TransferFailed first (when reported)
        // The transfer could not start for want of resources: the request
        // stays pending and is tried again after a slice.
        bool retry = false;
    };
    using Execute = std::function<Outcome(Request& request)>;
    using Raise = std::function<void(int event, int param)>;

    // `report_failure`: whether a failed transfer raises TransferFailed
    // before TransferDone (some transports report only the bytes moved).
    TransferWorker(Raise raise, bool report_failure);
    TransferWorker(const TransferWorker&) = delete;
    TransferWorker& operator=(const TransferWorker&) = delete;

    // Takes the busy mark for `kind`; false, with TransferBusy raised, when a
    // transfer is pending or running.
    bool Claim(Kind kind);
    // Gives the mark back after a Claim whose request was then refused.
    void Release();
    // Hands the prepared request to the worker (after a successful Claim).
    void Submit(const Request& request);

    // Worker thread body; returns once `open` is false. A request still
    // pending then is dropped with the mark cleared and no event.
    void Run(const std::atomic<bool>& open, const Execute& execute);
    // Ends the worker's wait at once (call after `open` was cleared).
    void Wake();

    Kind Pending() const { return static_cast<Kind>(kind_.load()); }

private:
    Raise raise_;
    const bool report_failure_;
    std::atomic<int> kind_{Idle};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Request> request_;  // guarded by mutex_
};

}  // namespace Qel
