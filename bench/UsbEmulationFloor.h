// The floor that the emulated USB test bed puts under any USB transport
// measured in it: what libusb-1.0 alone, with nothing of ours on the host
// side, gets through an emulated device. Every USB request is a few
// Unix-socket round trips to the emulation's handler, so a transport's
// figures mean something only next to these, taken in the same test bed.
//
// Threads: the caller's, inside a process that runs with umockdev's preload
// and owns the bed. Failure: the figures are empty when the device cannot be
// reached or a transfer fails.
#pragma once

#include <libusb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/usb/UsbTestBed.h"

namespace QelBench {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start);
// CPU time of this whole process (the emulation included).
double CpuSeconds();

// A memory-block write with a 64-byte payload, padded to whole dwords.
Bytes BlockWrite(std::uint16_t block);

// A bare libusb host on the first device with these ids, interface 0 claimed.
struct Host {
    Host(std::uint16_t vendor, std::uint16_t product);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    bool Transfer(std::uint8_t endpoint, Bytes& data, int& moved, unsigned timeout_ms = 5000);

    libusb_context* context = nullptr;
    libusb_device_handle* handle = nullptr;
};

struct RoundTrips {
    double per_second = 0;
    double cpu_share = 0;  // of one core
};

struct Throughput {
    double to_device_mib_s = 0;
    double from_device_mib_s = 0;
    double to_device_cpu = 0;  // share of one core
    double from_device_cpu = 0;
};

// 64-byte request/answer round trips through a SuperSpeed system plugged on
// `bed` for the run, one at a time, for `seconds`.
std::optional<RoundTrips> SuperSpeedRoundTrips(QelSim::UsbTestBed& bed, double seconds);
// `mib` 1 MiB chunks each way through the memory endpoints, each announced
// by its set-up report, moved in pieces of the given sizes.
std::optional<Throughput> SuperSpeedThroughput(QelSim::UsbTestBed& bed, unsigned mib, std::size_t write_piece,
                                               std::size_t read_piece);

}  // namespace QelBench
