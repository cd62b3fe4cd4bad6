/*
 * Starts a program inside a named network namespace, with its standard streams on two pipes or on
 * one pseudo-terminal, and collects its output on a background thread while the test acts on it.
 * The constructor builds the argument and environment arrays, opens the namespace and the
 * descriptors, then forks. The child joins the namespace, wires descriptors 0–2 and execs. The
 * parent keeps only the input's write end and hands the output's read end to ReadAll on `reader_`.
 * ReadAll appends to `output_` under `mutex_` and notifies `changed_`, which both WaitForOutput
 * and Wait wait on. Wait, or else the destructor, reaps the child, closes input and joins the
 * reader.
 */
#include "tests/e2e/LiveProcess.h"

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

// Declared here because the application itself must declare `environ`. It is the parent's
// environment: KEY=VALUE strings ending in a null pointer.
extern char** environ;

namespace QelTest {

namespace {

// The child's environment: ours with `env` laid over it. Built before fork,
// since the child of a threaded parent may only make system calls.
std::vector<std::string> Environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        // The key is the text up to the first '='. Entries whose key `env` also names are dropped,
        // so each override appears once: PATH=/bin with env {PATH: /x} leaves only PATH=/x.
        const std::string key = text.substr(0, text.find('='));
        if (env.count(key) == 0) result.push_back(text);
    }
    for (const auto& [key, value] : env) result.push_back(key + "=" + value);
    return result;
}

// The pointers point into `texts`, so those strings must outlive the result and must not be
// resized. The trailing nullptr ends the array, as execv and execve require.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

LiveProcess::LiveProcess(const NetNs& ns, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const LiveOptions& options) {
    // A copy, because Pointers needs non-const strings whose data stays in place until execve in
    // the child.
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = Environment(env);
    std::vector<char*> arg_pointers = Pointers(args);
    std::vector<char*> env_pointers = Pointers(environment);

    const std::string ns_path = "/run/netns/" + ns.Name();
    const int ns_fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) throw std::runtime_error("cannot open " + ns_path + ": " + std::strerror(errno));
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    if (options.terminal) {
        // One terminal for both directions: the program reads and writes its
        // slave side, the test its master side (a second descriptor for
        // typing, so closing input and the reader's end stay separate).
        int master = -1;
        int slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
            close(ns_fd);
            throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
        }
        // Close-on-exec keeps these descriptors out of the executed program. dup2 clears the flag
        // on the copies it makes on 0–2, so only those copies survive exec.
        fcntl(master, F_SETFD, FD_CLOEXEC);
        fcntl(slave, F_SETFD, FD_CLOEXEC);
        in_pipe[0] = slave;
        // Separate duplicates let CloseInput close the typing descriptor while the reader keeps
        // `out_pipe[0]`. The parent's closes of `in_pipe[0]` and `out_pipe[1]` each then close a
        // distinct descriptor.
        in_pipe[1] = fcntl(master, F_DUPFD_CLOEXEC, 0);
        out_pipe[0] = master;
        out_pipe[1] = dup(slave);
        fcntl(out_pipe[1], F_SETFD, FD_CLOEXEC);
    } else if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(ns_fd);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    const bool terminal = options.terminal;
    const std::string stderr_file = options.stderr_file;

    // The pointer arrays, strings and descriptors were all built before fork, so the child only
    // makes system calls before exec.
    pid_ = fork();
    if (pid_ == 0) {
        // The program never runs outside the namespace: no setns, no exec.
        if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
        if (terminal) {
            // setsid starts a new session without a controlling terminal, which TIOCSCTTY needs
            // before it can make the slave the controlling terminal.
            setsid();
            if (ioctl(in_pipe[0], TIOCSCTTY, 0) != 0) _exit(125);
        }
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        if (stderr_file.empty()) {
            dup2(out_pipe[1], STDERR_FILENO);
        } else {
            const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err < 0) _exit(124);
            dup2(err, STDERR_FILENO);
        }
        execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
        _exit(127);
    }
    // With the parent's copies of the child's ends closed, the reader sees end of output once the
    // program has closed its own. On a terminal, that end shows as a failing read on the master
    // (EIO on Linux), which ReadAll also treats as the end.
    close(ns_fd);
    close(in_pipe[0]);
    close(out_pipe[1]);
    // The child's ends and the namespace descriptor were closed above, so on a failed fork only
    // the parent's two ends remain to close.
    if (pid_ < 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    input_fd_ = in_pipe[1];
    // A program that stops reading must not end the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // The reader thread owns `out_pipe[0]` and closes it when output ends.
    reader_ = std::thread([this, fd = out_pipe[0]] { ReadAll(fd); });
}

LiveProcess::~LiveProcess() {
    // Kills and reaps a child that Wait never reaped, so it stays no zombie. The join below then
    // ends once the program's end of output is seen.
    if (!reaped_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    CloseInput();
    if (reader_.joinable()) reader_.join();
}

// Retries reads interrupted by a signal. End of file and any other error both end the output, and
// `output_ended_` is set so waiters stop waiting for text that cannot come.
void LiveProcess::ReadAll(int fd) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    output_ended_ = true;
    changed_.notify_all();
}

// Loops because write may take only part of the text. An error ends it quietly, and with SIGPIPE
// ignored, a write after the program closed its input fails with EPIPE.
void LiveProcess::Type(const std::string& text) {
    std::size_t written = 0;
    while (input_fd_ >= 0 && written < text.size()) {
        const ssize_t n = write(input_fd_, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
}

void LiveProcess::CloseInput() {
    if (input_fd_ >= 0) close(input_fd_);
    input_fd_ = -1;
}

// The predicate also ends the wait at end of output, and the text is searched once more
// afterwards, so an ended output without the text gives false. A caller can pass `from =
// Output().size()` before typing to look only at new output.
bool LiveProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds bound, std::size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
        return output_.find(text, from) != std::string::npos || output_ended_;
    }) && output_.find(text, from) != std::string::npos;
}

std::string LiveProcess::Output() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
}

ProcessResult LiveProcess::Wait(std::chrono::milliseconds bound) {
    // A second call returns the stored result without waiting again.
    if (reaped_) return result_;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        // The reader wakes us on every output; otherwise look again soon.
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    // `done` is still 0 only when the deadline passed while the child still ran.
    if (done == 0) {
        result_.timed_out = true;
        kill(pid_, SIGKILL);
        done = waitpid(pid_, &status, 0);
    }
    reaped_ = true;
    // Closing input and joining the reader first makes the copied output hold everything the
    // program wrote.
    CloseInput();
    if (reader_.joinable()) reader_.join();
    // A failed waitpid leaves status 0, which must not read as a clean exit.
    if (done > 0 && WIFEXITED(status)) result_.exit_code = WEXITSTATUS(status);
    if (done > 0 && WIFSIGNALED(status)) result_.signal = WTERMSIG(status);
    result_.output = Output();
    return result_;
}

}  // namespace QelTest
