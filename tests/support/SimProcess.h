// SimProcess: a program (qel_sim, typically) started as a child process with
// its standard output (standard error merged in) on a pipe, read while it
// runs. It runs in this process's own network: only for programs that send
// no network traffic (qel_sim --pty); network programs need NetNs and LiveProcess.
//
// Threads: the owner's thread calls everything; no threads of its own (the
// output is read while waiting). Every wait has a bound. The destructor
// kills the program (SIGKILL, by its pid) if it still runs and reaps it.
// Failure to start shows as std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace QelTest {

class SimProcess {
public:
    explicit SimProcess(const std::vector<std::string>& argv);
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // True once the output holds `text`; false when the output ended or
    // `bound` passed first.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds bound);
    const std::string& Output() const { return output_; }

    void Signal(int signal);
    // The exit status once the program has ended within `bound` (it is
    // killed otherwise and the answer is empty); -signal when a signal ended it.
    std::optional<int> Wait(std::chrono::milliseconds bound);

private:
    bool ReadSome(int timeout_ms);

    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::string output_;
    std::optional<int> status_;
};

}  // namespace QelTest
