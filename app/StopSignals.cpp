/*
 * Turns SIGINT and SIGTERM into calls on a watcher thread. The constructor blocks both signals and
 * reads them through a signalfd, while an eventfd lets the destructor wake and join the watcher.
 * Each signal read goes to every registered callback with mutex_ held. With no callback
 * registered, the process dies as the signal's default action would. If blocking fails or either
 * descriptor cannot be made, no watcher starts and the signals keep their default.
 */
#include "app/StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

#include "app/Console.h"

namespace {

sigset_t StopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Ends the process as the signal's default action would.
[[noreturn]] void DieOf(int signo) {
    // Restores the terminal first, since the process does not return from here.
    RestoreTerminal();
    std::signal(signo, SIG_DFL);
    const sigset_t set = StopSet();
    // The signal is blocked in this thread, so raise would otherwise only leave it pending.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    std::raise(signo);
    // Reached only if raise returned, giving the usual status for a death by signal, for example
    // 130 for SIGINT.
    _exit(128 + signo);
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = StopSet();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (signal_fd_ < 0 || wake_fd_ < 0) {
        if (signal_fd_ >= 0) close(signal_fd_);
        if (wake_fd_ >= 0) close(wake_fd_);
        signal_fd_ = wake_fd_ = -1;
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    watcher_ = std::thread([this] { Watch(); });
}

StopSignals::~StopSignals() {
    if (!watcher_.joinable()) return;
    const std::uint64_t one = 1;
    // Retries on EINTR so the wake is not lost and join cannot wait forever.
    while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {}
    watcher_.join();
    close(signal_fd_);
    close(wake_fd_);
    const sigset_t set = StopSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int StopSignals::Register(std::function<void(int)> callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int id = next_id_++;
    callbacks_.emplace(id, std::move(callback));
    return id;
}

void StopSignals::Unregister(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    callbacks_.erase(id);
}

const char* StopSignals::Name(int signo) {
    return signo == SIGTERM ? "SIGTERM" : "SIGINT";
}

void StopSignals::Watch() {
    for (;;) {
        pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        // Woken by a signal or by the destructor; the bound only keeps the wait finite.
        const int ready = poll(fds, 2, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        signalfd_siginfo info{};
        // A short read carries no signal number and is skipped.
        if (read(signal_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        const int signo = static_cast<int>(info.ssi_signo);
        std::lock_guard<std::mutex> lock(mutex_);
        if (callbacks_.empty()) DieOf(signo);
        for (auto& [id, callback] : callbacks_) callback(signo);
    }
}
