// SerialLine: one serial port opened for the serial transport, exclusively,
// at 115200 baud 8N1 in raw mode, with reads and writes that never wait
// longer than they are told to.
//
// Raw mode, not just the line speed: a port keeps whatever its last user
// left, and canonical input, CR/LF translation, XON/XOFF and echo would each
// corrupt binary reports. The port's previous settings come back on Close.
// Exclusive: TIOCEXCL keeps other programs out (except privileged ones; a
// port whose driver does not know the request is used without it), and an
// advisory flock makes a second process of ours fail at once instead of
// sharing the line with the first.
//
// Threads: Open and Close run on the owner's thread while no Read or Write
// runs (the transport opens before it starts its threads and closes after
// joining them). One thread reads and one thread writes. They take turns on
// the port: each read(2) and write(2) runs under the port lock, a timed
// mutex tried for up to 10 ms at a time and tried again until the call's
// deadline passes or Wake is called. The lock is held around the system call
// only, never across a poll wait: a tty lets one read and one write proceed
// at once, so holding it while waiting would gain nothing and would keep the
// writer off the line for the whole of a reader's wait for an answer (one the
// writer's next report may be what provokes). Wake may be called from any
// thread at any time between construction and destruction; it makes every
// wait of Read and Write, now and later, return Woken at once, until the
// next Open.
// Failure: Open answers a status (the line stays closed); Read and Write
// answer a LineResult. HungUp means the line is gone for good (the other end
// closed, an adapter was unplugged): the owner closes it.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace Qel {

enum class SerialOpenStatus {
    Opened,
    Busy,             // another user holds the port (TIOCEXCL or our flock)
    NotConfigurable,  // not a terminal, or the line settings did not take
    Failed,           // could not be opened at all (missing, no permission)
};

struct SerialOpenResult {
    SerialOpenStatus status = SerialOpenStatus::Failed;
    int error = 0;  // errno of the failing call; 0 when a setting did not take
};

enum class LineStatus {
    Ok,        // Write: every byte written. Read: `count` bytes arrived.
    TimedOut,  // the time given passed first (Write: `count` bytes went out)
    Woken,     // Wake was called
    HungUp,    // the line is gone: hang-up, end of file, EIO
    Failed,    // any other error (`error` holds errno)
};

struct LineResult {
    LineStatus status = LineStatus::Failed;
    std::size_t count = 0;
    int error = 0;
};

const char* ToString(LineStatus status);
const char* ToString(SerialOpenStatus status);

class SerialLine {
public:
    static constexpr speed_t kSpeed = B115200;
    static constexpr int kBaud = 115200;

    SerialLine();
    ~SerialLine();  // closes the line
    SerialLine(const SerialLine&) = delete;
    SerialLine& operator=(const SerialLine&) = delete;

    // Opens `path` and configures it. Bytes left in the port's buffers by
    // an earlier user are discarded. A line already open is closed first.
    SerialOpenResult Open(const std::string& path);
    // Gives the bytes still queued for sending a bounded time to leave (so a
    // closing report is not cut off by the settings changing under it),
    // restores the port's previous settings and closes it. Nothing when closed.
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    const std::string& Path() const { return path_; }

    // Writes all of `bytes` unless `timeout` passes, the line hangs up or
    // Wake is called; `count` is what went out either way. A zero timeout
    // makes one attempt without waiting.
    LineResult Write(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout);
    // Returns what has arrived, up to buffer.size() bytes, as soon as any
    // byte is there; waits at most `wait` for the first one. Never waits for
    // the line to go quiet.
    LineResult Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds wait);
    void Wake();

private:
    enum class Readiness { Ready, TimedOut, Woken, HungUp, Failed };
    Readiness WaitFor(short events, std::chrono::steady_clock::time_point deadline, int& error) const;
    // Takes the port lock for one system call: Ready once taken, TimedOut or
    // Woken when the deadline passes or Wake is called first.
    Readiness TakePort(std::chrono::steady_clock::time_point deadline);
    bool WakeCalled() const;
    void DrainOutput();

    int fd_ = -1;
    int wake_fd_ = -1;  // eventfd; set by Wake, emptied by Open
    std::string path_;
    termios saved_{};             // the port's settings before Open
    bool exclusive_ = false;      // TIOCEXCL took
    std::timed_mutex port_lock_;  // held around each read(2) and write(2) on fd_
};

}  // namespace Qel
