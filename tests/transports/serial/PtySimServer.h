// PtySimServer: the simulated system served on the master side of a
// pseudo-terminal (a umockdev test bed's tty node) from its own thread, for
// hosts that open and close the port again and again, as discovery does.
//
// A master whose terminal nobody holds open reports a hang-up on every poll;
// the server therefore holds the terminal open itself (TIOCGPTPEER), so that
// it keeps serving across the host's sessions without spinning. Answers can
// be shaped on the wire (split, joined, late) and the server can stop taking
// host bytes, so that the host's writes back up.
//
// Threads: the server's own thread serves; WithDevice and SetReading may be
// called from any thread (mutex_ guards the device and the reading flag; the
// server never holds it while it waits). Stop (also the destructor) wakes
// the server through an eventfd and joins it. The master stays the caller's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "sim/Device.h"
#include "tests/support/AnswerShaping.h"

namespace QelTest {

class PtySimServer {
public:
    PtySimServer(int master, QelSim::Profile profile, AnswerShaping shaping = {})
        : master_(master),
          peer_(ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)),
          stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          resume_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          shaping_(shaping),
          device_(std::move(profile)),
          thread_([this] { Run(); }) {}
    ~PtySimServer() {
        Stop();
        close(stop_);
        close(resume_);
        if (peer_ >= 0) close(peer_);
    }
    PtySimServer(const PtySimServer&) = delete;
    PtySimServer& operator=(const PtySimServer&) = delete;

    bool Holding() const { return peer_ >= 0; }
    void Stop() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
        thread_.join();
    }
    // Runs `f` on the device under the server's lock.
    template <class F>
    auto WithDevice(F&& f) {
        std::lock_guard lock(mutex_);
        return f(device_);
    }
    // While false the server takes no host bytes.
    void SetReading(bool reading) {
        {
            std::lock_guard lock(mutex_);
            reading_ = reading;
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(resume_, &one, sizeof one);
    }

private:
    enum class Wait { Ready, Resumed, TimedOut, Stopped };

    // Waits for `events` on the master (none: only for the stop, a resume or
    // the timeout); -1 waits without a bound.
    Wait WaitFor(short events, int timeout_ms = -1) {
        for (;;) {
            pollfd fds[3] = {{stop_, POLLIN, 0}, {resume_, POLLIN, 0}, {master_, events, 0}};
            const int ready = poll(fds, events != 0 ? 3 : 2, timeout_ms);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return Wait::Stopped;
            }
            if (fds[0].revents) return Wait::Stopped;
            if (fds[1].revents) {
                std::uint64_t count = 0;
                [[maybe_unused]] const ssize_t n = read(resume_, &count, sizeof count);
                return Wait::Resumed;
            }
            if (ready == 0) return Wait::TimedOut;
            if (fds[2].revents & events) return Wait::Ready;
            return Wait::Stopped;
        }
    }
    bool Pause(std::chrono::milliseconds time) {
        const auto end = std::chrono::steady_clock::now() + time;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return true;
            if (WaitFor(0, static_cast<int>(left.count())) == Wait::Stopped) return false;
        }
    }
    bool Reading() {
        std::lock_guard lock(mutex_);
        return reading_;
    }
    bool WriteAll(std::span<const std::uint8_t> bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t w = write(master_, bytes.data() + sent, bytes.size() - sent);
            if (w > 0) {
                sent += static_cast<std::size_t>(w);
            } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                return false;
            } else if (WaitFor(POLLOUT) == Wait::Stopped) {
                return false;
            }
        }
        return true;
    }
    bool Answer(std::vector<std::uint8_t> bytes) {
        if (shaping_.delay.count() > 0 && !Pause(shaping_.delay)) return false;
        if (shaping_.join_first_pair && answers_ == 0) {
            held_ = std::move(bytes);
            ++answers_;
            return true;
        }
        if (!held_.empty()) {
            bytes.insert(bytes.begin(), held_.begin(), held_.end());
            held_.clear();
        }
        ++answers_;
        if (shaping_.split_chunk == 0) return WriteAll(bytes);
        for (std::size_t at = 0; at < bytes.size(); at += shaping_.split_chunk) {
            if (at > 0 && !Pause(shaping_.split_gap)) return false;
            const std::size_t count = std::min(shaping_.split_chunk, bytes.size() - at);
            if (!WriteAll(std::span(bytes.data() + at, count))) return false;
        }
        return true;
    }

    void Run() {
        std::vector<std::uint8_t> buffer(4096);
        for (;;) {
            const Wait wait = WaitFor(Reading() ? POLLIN : 0);
            if (wait == Wait::Stopped) return;
            if (wait != Wait::Ready) continue;
            const ssize_t n = read(master_, buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return;
            std::vector<QelSim::Output> outputs;
            {
                std::lock_guard lock(mutex_);
                outputs = device_.Consume(std::span(buffer.data(), static_cast<std::size_t>(n)));
            }
            for (QelSim::Output& output : outputs) {
                if (!Answer(std::move(output.bytes))) return;
            }
        }
    }

    int master_;
    int peer_;
    int stop_;
    int resume_;
    const AnswerShaping shaping_;
    std::mutex mutex_;
    QelSim::Device device_;           // guarded by mutex_
    bool reading_ = true;             // guarded by mutex_
    std::size_t answers_ = 0;         // server thread
    std::vector<std::uint8_t> held_;  // server thread: the first answer, when joined to the second
    std::thread thread_;
};

}  // namespace QelTest
