// FdSimServer: the simulated system served on one descriptor (the device
// side of a test bed's tty, a pseudo-terminal's master) from its own thread,
// so that a test can drive the host side in its own thread.
//
// The device is touched only by the server's thread while it runs; Stop
// (also the destructor) wakes that thread through an eventfd and joins it,
// after which Device may be read. The descriptor stays the caller's.
#pragma once

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "sim/Device.h"

namespace QelTest {

class FdSimServer {
public:
    explicit FdSimServer(int fd, QelSim::Profile profile = QelSim::DefaultProfile())
        : fd_(fd),
          stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          device_(std::move(profile)),
          thread_([this] { Run(); }) {}
    ~FdSimServer() {
        Stop();
        close(stop_);
    }
    FdSimServer(const FdSimServer&) = delete;
    FdSimServer& operator=(const FdSimServer&) = delete;

    void Stop() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
        thread_.join();
    }
    // Only after Stop.
    const QelSim::Device& Device() const { return device_; }

private:
    // False when stopped or the descriptor failed.
    bool WaitFor(short events) {
        for (;;) {
            pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, events, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[0].revents) return false;
            if (fds[1].revents & events) return true;
            if (fds[1].revents) return false;
        }
    }

    void Run() {
        std::vector<std::uint8_t> buffer(4096);
        while (WaitFor(POLLIN)) {
            const ssize_t n = read(fd_, buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return;
            for (const QelSim::Output& output :
                 device_.Consume(std::span(buffer.data(), static_cast<std::size_t>(n)))) {
                std::size_t sent = 0;
                while (sent < output.bytes.size()) {
                    const ssize_t w = write(fd_, output.bytes.data() + sent, output.bytes.size() - sent);
                    if (w > 0) {
                        sent += static_cast<std::size_t>(w);
                    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                        return;
                    } else if (!WaitFor(POLLOUT)) {
                        return;
                    }
                }
            }
        }
    }

    int fd_;
    int stop_;
    QelSim::Device device_;
    std::thread thread_;
};

}  // namespace QelTest
