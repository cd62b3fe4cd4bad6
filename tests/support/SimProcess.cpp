/*
 * Runs a simulator program with standard output and error in one pipe that the parent reads.
 * ReadSome adds whatever is available to output_. WaitForOutput repeats ReadSome until some text
 * appears, and Wait reads to end of file and then reaps the child. Wait caches the result in
 * status_ as the exit code, or the negated signal number. The destructor kills and reaps a child
 * that was never waited for.
 */
#include "tests/support/SimProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace QelTest {

namespace {

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point deadline) {
    // Rounding up keeps 0.4 milliseconds left from becoming a zero poll timeout, and a passed
    // deadline is clamped to 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

SimProcess::SimProcess(const std::vector<std::string>& argv) {
    // The copy gives non-const data() pointers that stay valid until execv.
    std::vector<std::string> args = argv;
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    int out_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    pid_ = fork();
    if (pid_ == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(out_pipe[1], STDERR_FILENO);
        execv(pointers[0], pointers.data());
        _exit(127);
    }
    close(out_pipe[1]);
    if (pid_ < 0) {
        close(out_pipe[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    output_fd_ = out_pipe[0];
}

SimProcess::~SimProcess() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (output_fd_ >= 0) close(output_fd_);
}

// Returns true while more output may come (data read, nothing ready within timeout_ms, or EINTR).
// It returns false once the pipe reaches end of file or fails, and it closes the descriptor at
// that point.
bool SimProcess::ReadSome(int timeout_ms) {
    if (output_fd_ < 0) return false;
    pollfd p{output_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    char buffer[1024];
    const ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n > 0) {
        output_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    close(output_fd_);
    output_fd_ = -1;
    return false;
}

bool SimProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds bound) {
    const Clock::time_point deadline = Clock::now() + bound;
    while (output_.find(text) == std::string::npos) {
        // The text may have arrived in the last read, so it is searched once more before giving
        // up.
        if (Clock::now() >= deadline || !ReadSome(MillisecondsUntil(deadline)))
            return output_.find(text) != std::string::npos;
    }
    return true;
}

void SimProcess::Signal(int signal) {
    if (!status_ && pid_ > 0) kill(pid_, signal);
}

std::optional<int> SimProcess::Wait(std::chrono::milliseconds bound) {
    if (status_) return status_;
    // The end of the output comes with the end of the program (no child of
    // its own keeps the pipe), so reading it to the end is the wait.
    const Clock::time_point deadline = Clock::now() + bound;
    // The loop stops at end of file or at the deadline.
    while (Clock::now() < deadline && ReadSome(MillisecondsUntil(deadline))) {}
    // The pipe ends a moment before the process is reapable: wait on its
    // pidfd for the rest of the bound.
    int status = 0;
    bool ended = false;
    if (output_fd_ < 0) {
        // A pidfd becomes readable when the process ends, so poll waits for the exit without
        // reaping it.
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ended = poll(&p, 1, MillisecondsUntil(deadline)) > 0;
            close(pidfd);
        }
    }
    // If the pipe was still open at the deadline, or the process had not ended, the child is
    // killed and reaped, status_ records -SIGKILL, and nullopt is returned.
    if (!ended || waitpid(pid_, &status, 0) != pid_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        status_ = -SIGKILL;
        return std::nullopt;
    }
    // For example, exit(2) gives 2, and death by SIGTERM gives -15.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return status_;
}

}  // namespace QelTest
