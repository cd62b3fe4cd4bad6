/*
 * Provides the timing helpers, the request builders and the bare libusb host that the emulation
 * floor figures use, plus the two SuperSpeed measurements built on them. Each measurement plugs
 * its own simulated system into the given bed for the length of the call and opens it through a
 * Host on the fixed ids. It then times bulk transfers with the steady clock and with process CPU
 * time, and returns nothing on the first failed open or transfer.
 */
#include "bench/UsbEmulationFloor.h"

#include <time.h>

#include "sim/Device.h"
#include "sim/Frame.h"
#include "sim/usb/SuperSpeedSystem.h"

namespace QelBench {

namespace {

// Both measurements open the Host on these ids; with no matching device the Host's handle stays
// null and the measurement returns empty.
constexpr std::uint16_t kSuperSpeedVendor = 0x1209;
constexpr std::uint16_t kSuperSpeedProduct = 0x0001;

// The payload is size then address, each as four bytes lowest first, so a size of 0x00100000
// becomes 00 00 10 00.
Bytes SetupReport(std::uint16_t direction, std::uint32_t size, std::uint32_t address) {
    Bytes payload;
    for (const std::uint32_t value : {size, address})
        for (int shift = 0; shift < 32; shift += 8) payload.push_back(static_cast<std::uint8_t>(value >> shift));
    Bytes request = QelSim::EncodeHostFrame(4, 0x04, 0, 8, direction, payload);
    // Pads the encoded frame with zeros to a whole number of dwords, e.g. 13 bytes become 16; an
    // exact multiple stays as it is.
    request.resize((request.size() + 3) / 4 * 4, 0);
    return request;
}

}  // namespace

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Uses the process-wide CPU clock, so threads of the emulation in this process count alongside the
// caller's.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

Bytes BlockWrite(std::uint16_t block) {
    Bytes payload(64);
    // Payload byte i is i + block truncated to 8 bits, so block 1 gives 01 02 … 40.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i + block);
    Bytes request = QelSim::EncodeHostFrame(4, 0x02, 0, 64, block, payload);
    request.resize((request.size() + 3) / 4 * 4, 0);
    return request;
}

// libusb_open_device_with_vid_pid takes the first match; if interface 0 cannot be claimed the
// handle is closed and left null, which callers test before any Transfer.
Host::Host(std::uint16_t vendor, std::uint16_t product) {
    libusb_init(&context);
    handle = libusb_open_device_with_vid_pid(context, vendor, product);
    if (handle != nullptr && libusb_claim_interface(handle, 0) != 0) {
        libusb_close(handle);
        handle = nullptr;
    }
}

Host::~Host() {
    if (handle != nullptr) libusb_close(handle);
    libusb_exit(context);
}

// True only when libusb reports success; moved then holds the bytes actually moved, which may be
// fewer than data.size().
bool Host::Transfer(std::uint8_t endpoint, Bytes& data, int& moved, unsigned timeout_ms) {
    return libusb_bulk_transfer(handle, endpoint, data.data(), static_cast<int>(data.size()), &moved, timeout_ms) == 0;
}

std::optional<RoundTrips> SuperSpeedRoundTrips(QelSim::UsbTestBed& bed, double seconds) {
    QelSim::Device device(QelSim::DefaultProfile());
    QelSim::SuperSpeedSystem system(bed, device);
    Host host(kSuperSpeedVendor, kSuperSpeedProduct);
    if (host.handle == nullptr) return std::nullopt;
    unsigned count = 0;
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    // Each trip is one write on endpoint 0x01, then one read of up to 76 bytes on 0x81; count
    // doubles as the block number and wraps at 65536.
    while (Since(start) < seconds) {
        Bytes request = BlockWrite(static_cast<std::uint16_t>(count));
        Bytes answer(76);
        int moved = 0;
        if (!host.Transfer(0x01, request, moved) || !host.Transfer(0x81, answer, moved)) return std::nullopt;
        ++count;
    }
    const double elapsed = Since(start);
    // The CPU share is process CPU seconds over wall seconds, so 0.5 means half a core.
    return RoundTrips{count / elapsed, (CpuSeconds() - cpu) / elapsed};
}

std::optional<Throughput> SuperSpeedThroughput(QelSim::UsbTestBed& bed, unsigned mib, std::size_t write_piece,
                                               std::size_t read_piece) {
    QelSim::Device device(QelSim::DefaultProfile());
    QelSim::SuperSpeedSystem system(bed, device);
    Host host(kSuperSpeedVendor, kSuperSpeedProduct);
    if (host.handle == nullptr) return std::nullopt;
    constexpr std::uint32_t kChunk = 1024 * 1024;
    Throughput result;
    // Writes are timed first, then reads, each with its own clocks and its own piece buffer.
    for (const bool to_device : {true, false}) {
        const double cpu = CpuSeconds();
        const auto start = Clock::now();
        Bytes piece(to_device ? write_piece : read_piece, 0x5A);
        for (std::uint32_t chunk = 0; chunk < mib; ++chunk) {
            // Direction 0 announces a chunk to the device and 1 a chunk from it, at address chunk
            // × 1 MiB; the answer is read before any data moves.
            Bytes setup = SetupReport(to_device ? 0 : 1, kChunk, chunk * kChunk);
            Bytes answer(76);
            int moved = 0;
            if (!host.Transfer(0x01, setup, moved) || !host.Transfer(0x81, answer, moved)) return std::nullopt;
            // With 128 KiB pieces a chunk takes 8 transfers, and with 8 KiB pieces it takes 128;
            // any short transfer fails the whole measurement.
            for (std::size_t done = 0; done < kChunk; done += piece.size()) {
                if (!host.Transfer(to_device ? 0x02 : 0x82, piece, moved) || moved != static_cast<int>(piece.size()))
                    return std::nullopt;
            }
        }
        // Each chunk is 1 MiB, so mib / elapsed gives MiB per second.
        const double elapsed = Since(start);
        const double share = (CpuSeconds() - cpu) / elapsed;
        (to_device ? result.to_device_mib_s : result.from_device_mib_s) = mib / elapsed;
        (to_device ? result.to_device_cpu : result.from_device_cpu) = share;
    }
    return result;
}

}  // namespace QelBench
