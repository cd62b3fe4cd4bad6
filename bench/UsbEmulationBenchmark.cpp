// qel_bench_usb_emulation: the floor that the emulated USB test bed puts
// under any USB transport measured in it. Through each emulated device, with
// libusb-1.0 and nothing of ours on the host side, it times bare 64-byte
// request/answer round trips (a 64-byte memory-block write and its
// acknowledge), the SuperSpeed model's bulk throughput each way (1 MiB
// chunks in 128 KiB writes and 8 KiB reads, as the transport moves them, and
// in whole 1 MiB transfers), and the CPU an idle host with a pending read
// costs. Every USB request here is a few Unix-socket round trips to the
// emulation's handler: the figures are the emulation's, not a bus's.
//
//   qel_bench_usb_emulation [--seconds S] [--mib N]
//
// Re-runs itself under umockdev's preload. Exit status 1 when a device
// cannot be reached or a transfer fails.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/UmockdevRerun.h"
#include "bench/UsbEmulationFloor.h"
#include "sim/Device.h"
#include "sim/usb/FtdiBridge.h"
#include "sim/usb/SuperSpeedSystem.h"
#include "sim/usb/UsbTestBed.h"

namespace {

using QelBench::BlockWrite;
using QelBench::Bytes;
using QelBench::Clock;
using QelBench::CpuSeconds;
using QelBench::Host;
using QelBench::Since;

// Answer bytes the device sends for one block write.
std::size_t AnswerSize() {
    QelSim::Device device(QelSim::DefaultProfile());
    const Bytes request = BlockWrite(0);
    std::size_t size = 0;
    for (const QelSim::Output& output : device.Consume(request)) size += output.bytes.size();
    return size;
}

bool FtdiRoundTrips(QelSim::UsbTestBed& bed, unsigned latency_ms, double seconds) {
    QelSim::Device device(QelSim::DefaultProfile());
    QelSim::FtdiBridge bridge(bed, device);
    Host host(0x0403, 0x6001);
    if (host.handle == nullptr) return false;
    libusb_control_transfer(host.handle, 0x40, 0x09, static_cast<std::uint16_t>(latency_ms), 1, nullptr, 0, 1000);
    const std::size_t answer_size = AnswerSize();
    unsigned count = 0;
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    while (Since(start) < seconds) {
        Bytes request = BlockWrite(static_cast<std::uint16_t>(count));
        int moved = 0;
        if (!host.Transfer(0x02, request, moved)) return false;
        std::size_t received = 0;
        while (received < answer_size) {
            Bytes packet(64);
            if (!host.Transfer(0x81, packet, moved)) return false;
            received += static_cast<std::size_t>(std::max(0, moved - 2));
        }
        ++count;
    }
    const double elapsed = Since(start);
    std::printf("FTDI bridge, latency timer %3u ms: %8.0f round trips/s  (%.2f ms each, CPU %.0f %% of a core)\n",
                latency_ms, count / elapsed, 1000.0 * elapsed / count, 100.0 * (CpuSeconds() - cpu) / elapsed);
    return true;
}

bool SuperSpeedRoundTrips(QelSim::UsbTestBed& bed, double seconds) {
    const auto trips = QelBench::SuperSpeedRoundTrips(bed, seconds);
    if (!trips) return false;
    std::printf("SuperSpeed device:                 %8.0f round trips/s  (%.2f ms each, CPU %.0f %% of a core)\n",
                trips->per_second, 1000.0 / trips->per_second, 100.0 * trips->cpu_share);
    return true;
}

bool SuperSpeedThroughput(QelSim::UsbTestBed& bed, unsigned mib, std::size_t write_piece, std::size_t read_piece) {
    const auto rate = QelBench::SuperSpeedThroughput(bed, mib, write_piece, read_piece);
    if (!rate) return false;
    std::printf("SuperSpeed to the device  , %4zu KiB pieces: %7.1f MiB/s  (CPU %.0f %% of a core)\n",
                write_piece / 1024, rate->to_device_mib_s, 100.0 * rate->to_device_cpu);
    std::printf("SuperSpeed from the device, %4zu KiB pieces: %7.1f MiB/s  (CPU %.0f %% of a core)\n",
                read_piece / 1024, rate->from_device_mib_s, 100.0 * rate->from_device_cpu);
    return true;
}

// CPU of this whole process (emulation included) while a read waits.
template <typename Model>
bool IdleCpu(QelSim::UsbTestBed& bed, std::uint16_t vendor, std::uint16_t product, const char* name,
             unsigned latency_ms, double seconds) {
    QelSim::Device device(QelSim::DefaultProfile());
    Model model(bed, device);
    Host host(vendor, product);
    if (host.handle == nullptr) return false;
    if (latency_ms != 0)
        libusb_control_transfer(host.handle, 0x40, 0x09, static_cast<std::uint16_t>(latency_ms), 1, nullptr, 0, 1000);
    Bytes buffer(512);
    int completed = 0;
    unsigned transfers = 0;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    struct State {
        int* completed;
        unsigned* transfers;
    } state{&completed, &transfers};
    libusb_fill_bulk_transfer(
        transfer, host.handle, 0x81, buffer.data(), static_cast<int>(buffer.size()),
        [](libusb_transfer* t) {
            auto* s = static_cast<State*>(t->user_data);
            ++*s->transfers;
            // A bridge's status-only packet ends the read: read again, as a host does.
            if (t->status == LIBUSB_TRANSFER_COMPLETED && libusb_submit_transfer(t) == 0) return;
            *s->completed = 1;
        },
        &state, 0);
    if (libusb_submit_transfer(transfer) != 0) return false;
    const double cpu = CpuSeconds();
    const auto start = Clock::now();
    while (Since(start) < seconds) {
        timeval step{0, 100000};
        libusb_handle_events_timeout_completed(host.context, &step, &completed);
    }
    const double elapsed = Since(start);
    const double share = 100.0 * (CpuSeconds() - cpu) / elapsed;
    libusb_cancel_transfer(transfer);
    while (!completed) libusb_handle_events_completed(host.context, &completed);
    libusb_free_transfer(transfer);
    std::printf("Idle with a pending read, %-28s CPU %.2f %% of a core (%u reads ended)\n", name, share, transfers);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!QelSim::UmockdevPreloaded()) return QelBench::RerunUnderUmockdev(argv, "qel_bench_usb_emulation");
    double seconds = 3;
    unsigned mib = 64;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--mib") == 0) mib = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    QelSim::UsbTestBed bed;
    bool ok = FtdiRoundTrips(bed, 1, seconds) && FtdiRoundTrips(bed, 16, seconds) &&
              SuperSpeedRoundTrips(bed, seconds) && SuperSpeedThroughput(bed, mib, 128 * 1024, 8 * 1024) &&
              SuperSpeedThroughput(bed, mib, 1024 * 1024, 1024 * 1024) &&
              IdleCpu<QelSim::SuperSpeedSystem>(bed, 0x1209, 0x0001, "SuperSpeed device:", 0, seconds) &&
              IdleCpu<QelSim::FtdiBridge>(bed, 0x0403, 0x6001, "FTDI bridge, latency 16 ms:", 16, seconds) &&
              IdleCpu<QelSim::FtdiBridge>(bed, 0x0403, 0x6001, "FTDI bridge, latency 1 ms:", 1, seconds);
    if (!ok) std::fprintf(stderr, "qel_bench_usb_emulation: a device could not be reached or a transfer failed\n");
    return ok ? 0 : 1;
}
