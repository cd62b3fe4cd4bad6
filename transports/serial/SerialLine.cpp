#include "transports/serial/SerialLine.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Qel {

namespace {

using Clock = std::chrono::steady_clock;

// Ten bits per byte on the wire: start bit, eight data bits, stop bit.
constexpr std::chrono::microseconds kByteTime{10'000'000 / SerialLine::kBaud + 1};
// However full the driver's buffer, Close waits no longer than this for it.
constexpr std::chrono::milliseconds kDrainBound{1000};
// One try at the port lock; the reader and the writer hold it only for the
// length of a system call, so a try that fails is followed by another.
constexpr std::chrono::milliseconds kPortLockTry{10};

// Runs one system call under `lock`, already taken, and releases it; errno
// is the call's.
template <typename Call>
ssize_t UnderLock(std::timed_mutex& lock, Call call) {
    ssize_t n = 0;
    int error = 0;
    {
        const std::lock_guard turn(lock, std::adopt_lock);
        n = call();
        error = errno;
    }
    errno = error;
    return n;
}

bool GoneErrno(int error) {
    return error == EIO || error == ENXIO || error == ENODEV || error == EPIPE;
}

void RawSettings(termios& t) {
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // VMIN 1 with O_NONBLOCK: a read with nothing there fails with EAGAIN,
    // so that a read of 0 bytes can only mean the line hung up (VMIN 0
    // would answer 0 for both).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, SerialLine::kSpeed);
    cfsetospeed(&t, SerialLine::kSpeed);
}

// tcsetattr succeeds when any part of the change took, so the result is
// read back: these are the settings binary reports depend on.
bool SettingsTook(const termios& wanted, const termios& actual) {
    const tcflag_t iflags = IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK;
    const tcflag_t cflags = CSIZE | PARENB | CSTOPB | CREAD | CLOCAL | CRTSCTS;
    const tcflag_t lflags = ICANON | ECHO | ISIG | IEXTEN;
    return (wanted.c_iflag & iflags) == (actual.c_iflag & iflags) &&
           (wanted.c_oflag & OPOST) == (actual.c_oflag & OPOST) &&
           (wanted.c_cflag & cflags) == (actual.c_cflag & cflags) &&
           (wanted.c_lflag & lflags) == (actual.c_lflag & lflags) && cfgetispeed(&actual) == cfgetispeed(&wanted) &&
           cfgetospeed(&actual) == cfgetospeed(&wanted) && actual.c_cc[VMIN] == wanted.c_cc[VMIN] &&
           actual.c_cc[VTIME] == wanted.c_cc[VTIME];
}

int MillisecondsUntil(Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    // Rounded up, so that a wait never ends just before its deadline.
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(
        std::chrono::ceil<std::chrono::milliseconds>(left).count(), 24 * 3600 * 1000));
}

}  // namespace

const char* ToString(LineStatus status) {
    switch (status) {
        case LineStatus::Ok:
            return "ok";
        case LineStatus::TimedOut:
            return "timed out";
        case LineStatus::Woken:
            return "woken";
        case LineStatus::HungUp:
            return "hung up";
        case LineStatus::Failed:
            return "failed";
    }
    return "?";
}

const char* ToString(SerialOpenStatus status) {
    switch (status) {
        case SerialOpenStatus::Opened:
            return "opened";
        case SerialOpenStatus::Busy:
            return "busy";
        case SerialOpenStatus::NotConfigurable:
            return "not configurable";
        case SerialOpenStatus::Failed:
            return "failed";
    }
    return "?";
}

SerialLine::SerialLine() : wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SerialLine::~SerialLine() {
    Close();
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

SerialOpenResult SerialLine::Open(const std::string& path) {
    Close();
    if (wake_fd_ < 0) return {SerialOpenStatus::Failed, EMFILE};
    std::uint64_t stale = 0;
    while (::read(wake_fd_, &stale, sizeof stale) > 0) {}

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        return {error == EBUSY ? SerialOpenStatus::Busy : SerialOpenStatus::Failed, error};
    }
    auto fail = [fd](SerialOpenStatus status, int error) {
        ::close(fd);
        return SerialOpenResult{status, error};
    };
    // Our own processes honour the lock even where TIOCEXCL does not hold
    // (a privileged process may open an exclusive port anyway).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        return fail(error == EWOULDBLOCK ? SerialOpenStatus::Busy : SerialOpenStatus::Failed, error);
    }
    // isatty is not asked: it answers 0 for some ports whose settings can
    // be read and written all the same. The settings calls are the test.
    termios saved{};
    if (tcgetattr(fd, &saved) != 0) return fail(SerialOpenStatus::NotConfigurable, errno);
    termios wanted = saved;
    RawSettings(wanted);
    termios actual{};
    if (tcsetattr(fd, TCSANOW, &wanted) != 0) {
        const int error = errno;
        tcsetattr(fd, TCSANOW, &saved);
        return fail(SerialOpenStatus::NotConfigurable, error);
    }
    if (tcgetattr(fd, &actual) != 0 || !SettingsTook(wanted, actual)) {
        tcsetattr(fd, TCSANOW, &saved);
        return fail(SerialOpenStatus::NotConfigurable, 0);
    }
    // Keeps other programs out. A driver (or an emulated port) that does
    // not know the request still gets used: the flock above guards against
    // a second process of ours, which is the case that matters most.
    const bool exclusive = ioctl(fd, TIOCEXCL) == 0;
    // Answers an earlier user left unread would be taken for answers to us.
    tcflush(fd, TCIOFLUSH);

    fd_ = fd;
    path_ = path;
    saved_ = saved;
    exclusive_ = exclusive;
    return {SerialOpenStatus::Opened, 0};
}

void SerialLine::DrainOutput() {
    // No event says "sent"; tcdrain would wait without a bound on a stuck
    // adapter. So wait as long as the queued bytes need at the line rate,
    // and look again, within kDrainBound. Wake cuts it short.
    const Clock::time_point bound = Clock::now() + kDrainBound;
    for (;;) {
        int queued = 0;
        if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued <= 0) return;
        const Clock::time_point until = std::min(bound, Clock::now() + kByteTime * queued);
        if (until <= Clock::now()) return;
        pollfd wake{wake_fd_, POLLIN, 0};
        if (poll(&wake, 1, MillisecondsUntil(until)) != 0) return;
        if (Clock::now() >= bound) return;
    }
}

void SerialLine::Close() {
    if (fd_ < 0) return;
    DrainOutput();
    tcsetattr(fd_, TCSANOW, &saved_);
    // The exclusive flag belongs to the terminal, not to this descriptor:
    // left set, it would keep others out after we are gone.
    if (exclusive_) ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also drops the flock
    fd_ = -1;
    path_.clear();
}

void SerialLine::Wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

bool SerialLine::WakeCalled() const {
    pollfd wake{wake_fd_, POLLIN, 0};
    return poll(&wake, 1, 0) > 0 && (wake.revents & POLLIN) != 0;
}

SerialLine::Readiness SerialLine::TakePort(Clock::time_point deadline) {
    for (;;) {
        // Each try is timed on the system clock: the steady-clock form runs
        // through a call that ThreadSanitizer does not follow, so it would
        // take our unlock for a fault. A step of the wall clock changes only
        // how long one try may last, and the holder gives the lock up after a
        // single system call; the call's own deadline stays the steady clock's.
        if (port_lock_.try_lock_until(std::chrono::system_clock::now() + kPortLockTry)) return Readiness::Ready;
        if (WakeCalled()) return Readiness::Woken;
        if (Clock::now() >= deadline) return Readiness::TimedOut;
    }
}

SerialLine::Readiness SerialLine::WaitFor(short events, Clock::time_point deadline, int& error) const {
    for (;;) {
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, events, 0}};
        const int ready = poll(fds, 2, MillisecondsUntil(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return Readiness::Failed;
        }
        if (fds[0].revents & POLLIN) return Readiness::Woken;
        if (ready == 0) {
            if (Clock::now() < deadline) continue;
            return Readiness::TimedOut;
        }
        const short revents = fds[1].revents;
        if (revents & POLLNVAL) {
            error = EBADF;
            return Readiness::Failed;
        }
        // Readable or writable first: bytes that arrived before a hang-up
        // are still delivered, and the read or write itself then reports it.
        if (revents & events) return Readiness::Ready;
        if (revents & (POLLHUP | POLLERR)) return Readiness::HungUp;
    }
}

LineResult SerialLine::Write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return {LineStatus::Failed, 0, EBADF};
    const Clock::time_point deadline = Clock::now() + timeout;
    std::size_t written = 0;
    while (written < bytes.size()) {
        switch (TakePort(deadline)) {
            case Readiness::Ready:
                break;
            case Readiness::Woken:
                return {LineStatus::Woken, written, 0};
            default:
                return {LineStatus::TimedOut, written, 0};
        }
        const ssize_t n =
            UnderLock(port_lock_, [&] { return ::write(fd_, bytes.data() + written, bytes.size() - written); });
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) {
            const int error = errno;
            return {GoneErrno(error) ? LineStatus::HungUp : LineStatus::Failed, written, error};
        }
        // Full buffer (or a driver that took nothing): wait until it drains.
        if (Clock::now() >= deadline) return {LineStatus::TimedOut, written, 0};
        int error = 0;
        switch (WaitFor(POLLOUT, deadline, error)) {
            case Readiness::Ready:
                break;
            case Readiness::TimedOut:
                return {LineStatus::TimedOut, written, 0};
            case Readiness::Woken:
                return {LineStatus::Woken, written, 0};
            case Readiness::HungUp:
                return {LineStatus::HungUp, written, 0};
            case Readiness::Failed:
                return {LineStatus::Failed, written, error};
        }
    }
    return {LineStatus::Ok, written, 0};
}

LineResult SerialLine::Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait) {
    if (fd_ < 0) return {LineStatus::Failed, 0, EBADF};
    if (buffer.empty()) return {LineStatus::Ok, 0, 0};
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
        switch (TakePort(deadline)) {
            case Readiness::Ready:
                break;
            case Readiness::Woken:
                return {LineStatus::Woken, 0, 0};
            default:
                return {LineStatus::TimedOut, 0, 0};
        }
        const ssize_t n = UnderLock(port_lock_, [&] { return ::read(fd_, buffer.data(), buffer.size()); });
        if (n > 0) return {LineStatus::Ok, static_cast<std::size_t>(n), 0};
        if (n == 0) return {LineStatus::HungUp, 0, 0};
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
            const int error = errno;
            return {GoneErrno(error) ? LineStatus::HungUp : LineStatus::Failed, 0, error};
        }
        int error = 0;
        switch (WaitFor(POLLIN, deadline, error)) {
            case Readiness::Ready:
                break;
            case Readiness::TimedOut:
                return {LineStatus::TimedOut, 0, 0};
            case Readiness::Woken:
                return {LineStatus::Woken, 0, 0};
            case Readiness::HungUp:
                return {LineStatus::HungUp, 0, 0};
            case Readiness::Failed:
                return {LineStatus::Failed, 0, error};
        }
    }
}

}  // namespace Qel
