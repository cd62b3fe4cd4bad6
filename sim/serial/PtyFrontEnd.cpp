#include "sim/serial/PtyFrontEnd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "sim/PacedLink.h"
#include "sim/serial/LinePacer.h"

namespace QelSim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 4096;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

std::string Error(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A link left behind by a run that was killed points nowhere and may go;
// anything else at that path is not ours to replace.
bool CreateLink(const std::string& target, const std::string& link, std::string& error) {
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0) {
        struct stat target_st {};
        if (!S_ISLNK(st.st_mode) || stat(link.c_str(), &target_st) == 0) {
            error = link + " already exists";
            return false;
        }
        if (unlink(link.c_str()) != 0) {
            error = Error("cannot remove the stale link " + link);
            return false;
        }
    }
    if (symlink(target.c_str(), link.c_str()) != 0) {
        error = Error("cannot create " + link);
        return false;
    }
    return true;
}

// Only a link that still points at our terminal is removed.
void RemoveLink(const std::string& target, const std::string& link) {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size() - 1);
    if (n > 0 && std::string(buffer.data(), static_cast<std::size_t>(n)) == target) unlink(link.c_str());
}

class PtyServer {
public:
    PtyServer(Device& device, const SerialOptions& options, const Pacing& pacing)
        : options_(options),
          pacer_(options.baud, options.faults),
          link_(pacing, [&device](Clock::time_point at, std::span<const std::uint8_t> bytes,
                                  std::vector<PacedLink::Answer>& answers) {
              for (Output& output : device.Consume(bytes)) answers.push_back({at, std::move(output.bytes)});
          }) {}

    bool Open(std::string& error) {
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGINT);
        sigaddset(&stop_signals, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
        signals_.Reset(signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
        if (signals_.Get() < 0) return (error = Error("signalfd"), false);

        master_.Reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (master_.Get() < 0) return (error = Error("posix_openpt"), false);
        if (grantpt(master_.Get()) != 0 || unlockpt(master_.Get()) != 0) return (error = Error("unlockpt"), false);
        std::array<char, 128> name{};
        if (ptsname_r(master_.Get(), name.data(), name.size()) != 0) return (error = Error("ptsname"), false);
        terminal_ = name.data();
        // Raw from the start, like a real port's driver would hand bytes
        // through; a host that forgets raw mode still sees its own settings.
        termios t{};
        if (tcgetattr(master_.Get(), &t) != 0) return (error = Error("tcgetattr"), false);
        cfmakeraw(&t);
        if (tcsetattr(master_.Get(), TCSANOW, &t) != 0) return (error = Error("tcsetattr"), false);
        // Our own descriptor on the terminal side keeps the terminal alive
        // between host sessions: without it the last host close would hang
        // the line up and poll would report that without end.
        keeper_.Reset(::open(terminal_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        if (keeper_.Get() < 0) return (error = Error("cannot open " + terminal_), false);
        if (!CreateLink(terminal_, options_.link, error)) return false;
        linked_ = true;
        return true;
    }

    ~PtyServer() {
        if (linked_) RemoveLink(terminal_, options_.link);
    }

    const std::string& Terminal() const { return terminal_; }

    // False when reading or writing the terminal failed.
    bool Serve() {
        std::vector<std::uint8_t> buffer(kChunk);
        std::vector<PacedLink::Answer> answers;
        for (;;) {
            const Clock::time_point now = Clock::now();
            // Byte by byte, so that each answer is timed from when its
            // request was complete on the line, not from when this loop got
            // round to it: the loop's own wake-up latency must not slow the
            // line down.
            std::uint8_t byte = 0;
            Clock::time_point heard_at;
            while (pacer_.TakeOneHeard(now, byte, heard_at)) link_.FromHost(heard_at, std::span(&byte, 1));
            // The link and the controller's pace come between the line and
            // the device: an answer takes to the line when it arrives there.
            answers.clear();
            link_.ToHost(now, answers);
            for (const PacedLink::Answer& answer : answers) pacer_.QueueAnswer(answer.at, answer.bytes);
            const std::vector<std::uint8_t> sendable = pacer_.Sendable(now, kChunk);
            ssize_t written = 0;
            if (!sendable.empty()) {
                written = ::write(master_.Get(), sendable.data(), sendable.size());
                if (written < 0 && errno != EAGAIN && errno != EINTR) return false;
            }
            // Lost bytes that are due leave with the written ones.
            pacer_.Sent(now, written > 0 ? static_cast<std::size_t>(written) : 0);
            // The host is not reading and the terminal is full: wait for room.
            const bool blocked = written < static_cast<ssize_t>(sendable.size());
            if (options_.faults.hang_up_after && pacer_.AnswersSent() >= *options_.faults.hang_up_after) {
                LetTheHostReadTheLastAnswer();
                std::cout << "qel_sim: hanging up after " << pacer_.AnswersSent() << " answers" << std::endl;
                return true;
            }

            const Clock::time_point after = Clock::now();
            // A UART takes no more than its buffer holds: beyond that the
            // host's writes must back up, as they would on a real line.
            const bool take = pacer_.Unheard() < kChunk;
            pollfd fds[2] = {{signals_.Get(), POLLIN, 0},
                             {master_.Get(), static_cast<short>((take ? POLLIN : 0) | (blocked ? POLLOUT : 0)), 0}};
            // ppoll: a byte at 115200 baud takes 87 us, and millisecond
            // timeouts would add up to a millisecond to every answer.
            timespec timeout{};
            timespec* wait = nullptr;
            std::optional<Clock::time_point> due = pacer_.NextDue();
            if (const auto paced = link_.NextDue(); paced && (!due || *paced < *due)) due = paced;
            if (due && !blocked) {
                const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::clamp<Clock::duration>(*due - after, Clock::duration::zero(), std::chrono::seconds{60}));
                timeout.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
                timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
                wait = &timeout;
            }
            const int ready = ppoll(fds, 2, wait, nullptr);
            if (ready < 0 && errno != EINTR) return false;
            if (ready <= 0) continue;
            if (fds[0].revents & POLLIN) return true;
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::read(master_.Get(), buffer.data(), buffer.size());
                if (n > 0) {
                    pacer_.HostBytesRead(Clock::now(), std::span(buffer.data(), static_cast<std::size_t>(n)));
                } else if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) {
                    return false;
                }
            }
        }
    }

private:
    // Closing the master discards what the host has not read yet, and the
    // fault means "the line drops after N answers", not "the Nth answer is
    // lost". So give the host a bounded time to read the terminal empty.
    // Bytes written to the master reach the terminal's input queue a moment
    // later (the kernel's flip buffer), hence the grace before looking.
    void LetTheHostReadTheLastAnswer() {
        const Clock::time_point bound = Clock::now() + std::chrono::seconds{2};
        pollfd stop{signals_.Get(), POLLIN, 0};
        if (poll(&stop, 1, 100) != 0) return;
        while (Clock::now() < bound) {
            int unread = 0;
            if (ioctl(keeper_.Get(), FIONREAD, &unread) != 0 || unread == 0) return;
            if (poll(&stop, 1, 10) != 0) return;
        }
    }

    const SerialOptions& options_;
    LinePacer pacer_;
    PacedLink link_;
    Fd signals_;
    Fd master_;
    Fd keeper_;
    std::string terminal_;
    bool linked_ = false;
};

}  // namespace

int RunPty(Device& device, const SerialOptions& options, const Pacing& pacing) {
    PtyServer server(device, options, pacing);
    std::string error;
    if (!server.Open(error)) {
        std::cerr << "qel_sim: " << error << "\n";
        return 1;
    }
    std::cout << "qel_sim: serving " << device.GetProfile().serial << " on " << options.link << " ("
              << server.Terminal() << ")" << std::endl;
    if (!server.Serve()) {
        std::cerr << "qel_sim: the line failed: " << std::strerror(errno) << "\n";
        return 1;
    }
    return 0;
}

}  // namespace QelSim
