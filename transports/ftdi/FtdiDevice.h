// FtdiDevice: one FTDI bridge chip, found and opened through libftdi1, whose
// two bulk pipes are driven through libusb underneath, so that a read waits
// on the USB transfer itself instead of polling the chip.
//
// ListFtdiDevices names every FT232R (0403:6001) from what the kernel keeps
// in sysfs (through libudev): serial number, place on the bus and the serial
// port the kernel's ftdi_sio driver made for it. No chip is opened for it.
// Open claims one chip, by serial number or by its listing, in libftdi1's
// detach-and-reattach mode: the kernel's serial driver leaves that one
// interface while it is open and comes back when Close releases it. A chip
// whose serial port some program has open (or has locked) is left alone with
// its driver bound, and one whose interface another process holds refuses
// the claim and is left as it was. At open the chip is put in a known state:
// no bit-bang mode and no flow control, whatever an earlier program left set.
//
// Threads: Open and Close on the owner's thread while no reader or writer
// runs (Close stops the reader's transfer itself); Write on one writer
// thread; StartReading, Pump and StopReading on one reader thread;
// WakeReader from any thread. Both directions are libusb
// asynchronous transfers; libusb runs a completion on the writer or the
// reader, whichever is handling events, and it only records the outcome
// under mutex_ for the thread that waits on it.
// Failure: Open answers false and leaves the device closed; Write reports
// how far it got, and Gone once the chip is; Pump answers false once the
// chip is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

struct ftdi_context;
struct libusb_transfer;

namespace Qel {

// Serial numbers that mark a chip as a Qel System's bridge; no other chip is
// ever opened. Compared byte for byte, case included.
bool HasQelSerialPrefix(std::string_view serial);

struct FtdiListing {
    std::string serial;
    int bus = 0;
    std::vector<std::uint8_t> ports;  // port path from the root hub
    int address = 0;
    std::vector<std::string> ttys;  // serial port nodes a kernel driver made for it ("/dev/ttyUSB0")
};

// Every FT232R the system knows, in device order (bus, then port path, then
// address, which stays the same from one listing to the next). A chip
// without a serial number is left out. Empty when libudev cannot be used.
std::vector<FtdiListing> ListFtdiDevices();

class FtdiDevice {
public:
    enum class WriteResult { Written, TimedOut, Failed, Gone };
    // A reader's view of received bytes: the payload of one or more USB
    // packets, the modem-status bytes already taken out.
    using Sink = std::function<void(std::span<const std::uint8_t>)>;

    static constexpr std::size_t kReadSize = 4096;

    FtdiDevice();
    ~FtdiDevice();
    FtdiDevice(const FtdiDevice&) = delete;
    FtdiDevice& operator=(const FtdiDevice&) = delete;

    // Opens the first chip in device order whose serial number is `serial`
    // (which must carry a Qel prefix), resets its bit mode, switches flow
    // control off, purges both chip buffers and sets its latency timer.
    // False, and closed, when there is no such chip, its serial port is in
    // use (logged as a warning), it is held elsewhere, or any step fails.
    bool Open(const std::string& serial, unsigned latency_ms);
    // The same for the one chip `chip` lists: its serial number at its place
    // on the bus (bus, port path, address); false when that chip is not
    // there any more, whatever else is.
    bool Open(const FtdiListing& chip, unsigned latency_ms);
    // Stops reading, releases the interface (the kernel driver returns) and
    // closes. No reader or writer may be running.
    void Close();
    bool IsOpen() const { return ftdi_ != nullptr; }

    // Writes `bytes` to the chip and returns when all went out, the deadline
    // passed, or a write failed; `written` counts what the chip took.
    WriteResult Write(std::span<const std::uint8_t> bytes, std::chrono::steady_clock::time_point deadline,
                      std::size_t& written);

    // Submits the IN transfer. False when the chip is gone.
    bool StartReading();
    // Waits at most `slice` for the IN transfer, hands its payload to `sink`
    // and submits it again. False once the chip is gone (the slice is still
    // waited, so a caller looping on it never spins).
    bool Pump(std::chrono::milliseconds slice, const Sink& sink);
    // Cancels the IN transfer and waits, bounded, until libusb gave it back.
    void StopReading();
    // Ends the reader's wait in Pump at once, and every later one until the
    // next Open, so that closing does not wait out a slice. Any thread.
    void WakeReader();

private:
    // Opens the chip a fresh listing gave, unless a program has its serial
    // port open.
    bool OpenListed(const FtdiListing& chip, unsigned latency_ms);
    static void OnReadDone(libusb_transfer* transfer);
    static void OnWriteDone(libusb_transfer* transfer);
    // Waits for the OUT transfer's end, handling libusb's events; past
    // `bound` it is cancelled and awaited a little longer. False when libusb
    // never gave it back.
    bool AwaitWrite(std::chrono::steady_clock::time_point bound, int& status, int& moved);
    // Handles libusb events until `until`, or sooner once the IN transfer
    // ended (`until_done`) or WakeReader was called (`wakeable`).
    void WaitEvents(std::chrono::steady_clock::time_point until, bool until_done, bool wakeable);
    // Waits until `until` or WakeReader, without libusb: for a chip that is
    // gone or a read that failed, so that the reader keeps its period.
    void Rest(std::chrono::steady_clock::time_point until);

    boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level> logger_;
    ftdi_context* ftdi_ = nullptr;
    libusb_transfer* read_ = nullptr;   // reader thread (and Close, once it stopped)
    libusb_transfer* write_ = nullptr;  // writer thread (and Close)
    std::vector<std::uint8_t> buffer_;  // the IN transfer's buffer
    bool reading_ = false;              // submitted and not yet taken back; reader thread
    bool gone_ = false;                 // the chip went away; reader thread
    std::atomic<bool> woken_{false};    // WakeReader was called since Open; set under mutex_
    std::condition_variable woken_cv_;  // with mutex_: Rest ends early

    std::mutex mutex_;
    bool read_done_ = false;   // guarded by mutex_: completion seen
    int read_status_ = 0;      // guarded by mutex_: libusb_transfer_status
    int read_length_ = 0;      // guarded by mutex_: bytes received
    int read_completed_ = 0;   // guarded by mutex_; libusb reads it to end a wait
    bool write_done_ = false;  // guarded by mutex_: the OUT transfer's end, as for reads
    int write_status_ = 0;
    int write_length_ = 0;
    int write_completed_ = 0;
};

}  // namespace Qel
