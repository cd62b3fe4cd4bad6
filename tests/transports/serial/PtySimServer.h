// PtySimServer: the simulated system served on the master side of a
// pseudo-terminal (a umockdev test bed's tty node) from its own thread, for
// hosts that open and close the port again and again, as discovery does.
//
// A master whose terminal nobody holds open reports a hang-up on every poll;
// the server therefore holds the terminal open itself (TIOCGPTPEER), so that
// it keeps serving across the host's sessions without spinning.
// The device is touched only by the server's thread while it runs; Stop
// (also the destructor) wakes that thread through an eventfd and joins it,
// after which Device may be read. The master stays the caller's.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "sim/Device.h"

namespace QelTest {

class PtySimServer {
public:
    PtySimServer(int master, QelSim::Profile profile)
        : master_(master),
          peer_(ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC)),
          stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          device_(std::move(profile)),
          thread_([this] { Run(); })
    {
    }
    ~PtySimServer()
    {
        Stop();
        close(stop_);
        if (peer_ >= 0) close(peer_);
    }
    PtySimServer(const PtySimServer&) = delete;
    PtySimServer& operator=(const PtySimServer&) = delete;

    bool Holding() const { return peer_ >= 0; }
    void Stop()
    {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop_, &one, sizeof one);
        thread_.join();
    }
    // Only after Stop.
    const QelSim::Device& Device() const { return device_; }

private:
    // False when stopped or the master failed.
    bool WaitFor(short events)
    {
        for (;;) {
            pollfd fds[2] = {{stop_, POLLIN, 0}, {master_, events, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (fds[0].revents) return false;
            if (fds[1].revents & events) return true;
            if (fds[1].revents) return false;
        }
    }

    void Run()
    {
        std::vector<std::uint8_t> buffer(4096);
        while (WaitFor(POLLIN)) {
            const ssize_t n = read(master_, buffer.data(), buffer.size());
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return;
            for (const QelSim::Output& output : device_.Consume(std::span(buffer.data(), static_cast<std::size_t>(n)))) {
                std::size_t sent = 0;
                while (sent < output.bytes.size()) {
                    const ssize_t w = write(master_, output.bytes.data() + sent, output.bytes.size() - sent);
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

    int master_;
    int peer_;
    int stop_;
    QelSim::Device device_;
    std::thread thread_;
};

}  // namespace QelTest
