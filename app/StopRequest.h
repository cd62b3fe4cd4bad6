// StopRequest: the session's stop, the one registration it holds with
// StopSignals for as long as it lives. A SIGINT or SIGTERM is kept (Signal)
// and every action attached is taken, once: a run's Cancel, a scan's stop
// source. An action attached after the signal came is taken at once, so
// work begun late still stops. The session then ends as it always ends,
// with every result said and written, instead of the process dying mid-way.
//
// While the operator is asked something at the console (the choice prompt,
// the closing key wait) nothing is running that a stop could end: Suspend
// gives the signals back their default (the process ends) until Resume.
//
// Threads: Attach, Detach and Signal from any thread, Suspend and Resume from
// the session's; actions run on the signal watcher's thread (or the
// attaching one) with `mutex_` held, so an action only asks its work to
// stop, and once Detach returns its action is not running and never will.
// Lock order: StopSignals' own lock (held around OnSignal), then `mutex_`;
// StopSignals is therefore called with `mutex_` released.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

class StopSignals;

class StopRequest {
public:
    // Registers with `signals` at once.
    explicit StopRequest(StopSignals& signals);
    ~StopRequest();
    StopRequest(const StopRequest&) = delete;
    StopRequest& operator=(const StopRequest&) = delete;

    // The signal number of the stop, 0 while none came.
    int Signal() const { return signal_.load(); }
    bool Requested() const { return Signal() != 0; }

    // Returns the id to detach with.
    int Attach(std::function<void()> action);
    void Detach(int id);

    void Suspend();
    void Resume();

private:
    void OnSignal(int signo);

    StopSignals& signals_;
    std::atomic<int> signal_{0};
    std::mutex mutex_;
    int registration_ = 0;                           // the session's thread only; 0 while suspended
    std::map<int, std::function<void()>> actions_;  // guarded by mutex_
    int next_id_ = 1;                                // guarded by mutex_
};

// An action attached to a stop request for the lifetime of this object.
class StopAction {
public:
    StopAction(StopRequest& stop, std::function<void()> action) : stop_(stop), id_(stop.Attach(std::move(action))) {}
    ~StopAction() { stop_.Detach(id_); }
    StopAction(const StopAction&) = delete;
    StopAction& operator=(const StopAction&) = delete;

private:
    StopRequest& stop_;
    const int id_;
};
