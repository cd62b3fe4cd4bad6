// StopSignals: SIGINT (Ctrl-C) and SIGTERM as requests to stop the runs in
// progress, so that each run can say what state it leaves its controller in
// before the process ends.
//
// The constructor blocks both signals in the calling thread; it must run on
// the main thread before any other thread starts, so that every thread
// inherits the mask and the signals reach only the watcher thread (through
// a signalfd). A signal while runs are registered calls every registered
// callback, on the watcher thread, with the signal number; each run then
// ends itself. A signal while none is registered ends the process as the
// signal's default would, after restoring the terminal, as before.
//
// Threads: Register and Unregister from any thread; `mutex_` guards
// `callbacks_`, and a callback runs with it held (it must only set a flag
// and wake its run). The destructor wakes the watcher through an eventfd,
// joins it and unblocks the signals. Failure to set up (no signalfd) leaves
// the signals' default actions in place.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <thread>

class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Returns the id to unregister with.
    int Register(std::function<void(int signo)> callback);
    void Unregister(int id);

    // "SIGINT", "SIGTERM".
    static const char* Name(int signo);

private:
    void Watch();

    int signal_fd_ = -1;
    int wake_fd_ = -1;
    std::mutex mutex_;
    std::map<int, std::function<void(int)>> callbacks_;  // guarded by mutex_
    int next_id_ = 1;                                    // guarded by mutex_
    std::thread watcher_;
};
