// qel_bench_ftdi_upgrade: whole firmware upgrades through CM_FTDI and an
// emulated FTDI bridge (umockdev test bed in this process, simulated system
// with an instant flash), with the chip's latency timer at 16 ms (its own
// default) and at 1 ms (what CM_FTDI sets), next to the emulation's floor:
// bare request/answer round trips of 64-byte blocks through the same test
// bed, with libusb alone and no connection manager.
//
//   qel_bench_ftdi_upgrade [--mib N] [--round-trips N] [--idle-seconds N]
//
// Every USB request here costs several Unix-socket round trips to the
// emulation's handler, so the absolute figures are the emulation's, not a
// real chip's: compare the upgrade with the floor of the same latency.
// Also prints, while a connection sits idle, the CPU share of the whole
// process and of the threads the connection started (the host's side), and
// how many USB reads the host takes back per second. Exit
// status 1 when a run fails or the flash does not hold the image.
#include <libftdi1/ftdi.h>
#include <libusb-1.0/libusb.h>
#include <time.h>

#include <boost/log/core.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/UmockdevRerun.h"
#include "records/QELSystem.h"
#include "sim/Device.h"
#include "sim/Frame.h"
#include "sim/usb/FtdiBridge.h"
#include "sim/usb/UsbTestBed.h"
#include "tests/support/McsImage.h"
#include "transports/ftdi/CM_FTDI.h"
#include "upgrade/FirmwareUpgrade.h"

namespace {

using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Thread ids of this process.
std::set<pid_t> Threads() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return ids;
}

// CPU seconds used so far by these threads of this process (the kernel's
// per-thread CPU clock); a thread that has ended counts nothing.
double ThreadsCpuSeconds(const std::set<pid_t>& threads) {
    double total = 0;
    for (const pid_t tid : threads) {
        const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
        timespec ts{};
        if (clock_gettime(clock, &ts) == 0)
            total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    return total;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

QelSim::Profile InstantFlash(const std::vector<std::uint8_t>& image) {
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.timing.SetAllPhases(0);
    profile.timing.program_rate = 0;
    profile.expected_firmware = QelTest::FlashOrder(image);
    profile.flash_erased = true;
    return profile;
}

// One simulated system behind one emulated bridge; destroyed bridge first.
struct Bench {
    explicit Bench(QelSim::Profile profile) : device(std::move(profile)) {
        QelSim::FtdiOptions options;
        options.serial = "QelBench1";
        bridge = std::make_unique<QelSim::FtdiBridge>(bed, device, options);
    }
    ~Bench() { bridge.reset(); }

    QelSim::UsbTestBed bed;
    QelSim::Device device;
    std::unique_ptr<QelSim::FtdiBridge> bridge;
};

// Round trips per second of a 64-byte block write and its acknowledgement,
// straight through libusb; 0 on failure.
double FloorRoundTrips(unsigned latency_ms, int count) {
    Bench bench(QelSim::DefaultProfile());
    ftdi_context* ftdi = ftdi_new();
    if (ftdi == nullptr || ftdi_usb_open_desc(ftdi, 0x0403, 0x6001, nullptr, "QelBench1") != 0) {
        if (ftdi != nullptr) ftdi_free(ftdi);
        return 0;
    }
    ftdi_set_latency_timer(ftdi, static_cast<unsigned char>(latency_ms));
    const std::vector<std::uint8_t> payload(64, 0x5A);
    std::vector<std::uint8_t> request = QelSim::EncodeHostFrame(4, 0x02, 0, 64, 0, payload);
    std::vector<std::uint8_t> buffer(512);
    const std::size_t answer = 9;  // an empty acknowledgement
    const auto start = Clock::now();
    bool ok = true;
    for (int i = 0; i < count && ok; ++i) {
        int moved = 0;
        ok = libusb_bulk_transfer(ftdi->usb_dev, static_cast<unsigned char>(ftdi->in_ep), request.data(),
                                  static_cast<int>(request.size()), &moved, 2000) == 0;
        std::size_t got = 0;
        while (ok && got < answer) {
            ok = libusb_bulk_transfer(ftdi->usb_dev, static_cast<unsigned char>(ftdi->out_ep), buffer.data(),
                                      static_cast<int>(buffer.size()), &moved, 2000) == 0;
            if (moved > 2) got += static_cast<std::size_t>(moved - 2);
        }
    }
    const double seconds = Seconds(Clock::now() - start);
    ftdi_usb_close(ftdi);
    ftdi_free(ftdi);
    return ok ? count / seconds : 0;
}

struct UpgradeResult {
    bool ok = false;
    double seconds = 0;
    double cpu_seconds = 0;
    double idle_cpu_share = 0;         // the whole process: host and emulation
    double idle_host_share = 0;        // the threads the connection started
    double idle_reads_per_second = 0;  // IN transfers the host took back
    std::size_t host_threads = 0;
};

UpgradeResult Upgrade(unsigned latency_ms, const std::vector<std::uint8_t>& image, const std::string& mcs_text,
                      double idle_seconds) {
    UpgradeResult result;
    Bench bench(InstantFlash(image));
    Qel::FtdiTimings timings;
    timings.latency_timer_ms = latency_ms;
    Qel::CM_FTDI manager(timings);
    manager.SetIdentityQuery([](Qel::QELSystem& system) { system.QueryIdentity(); });
    const std::vector<Qel::QELSystem> systems = manager.Discover({});
    if (systems.size() != 1) {
        std::fprintf(stderr, "the emulated system was not found\n");
        return result;
    }
    const std::set<pid_t> before = Threads();
    manager.Connect(systems[0].PortName());
    if (!manager.IsOpen()) return result;
    std::set<pid_t> host;
    for (const pid_t tid : Threads()) {
        if (before.count(tid) == 0) host.insert(tid);
    }
    result.host_threads = host.size();

    // Idle: the receiver's transfer is pending; the chip answers it with
    // status bytes every latency period.
    auto reaped = [&bench] {
        const auto lock = bench.bridge->Emulation().Lock();
        return bench.bridge->Emulation().CountersLocked().reaped;
    };
    const double idle_cpu = ProcessCpuSeconds();
    const double idle_host = ThreadsCpuSeconds(host);
    const auto idle_reaped = reaped();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    result.idle_cpu_share = (ProcessCpuSeconds() - idle_cpu) / idle_seconds;
    result.idle_host_share = (ThreadsCpuSeconds(host) - idle_host) / idle_seconds;
    result.idle_reads_per_second = static_cast<double>(reaped() - idle_reaped) / idle_seconds;

    std::istringstream mcs(mcs_text);
    {
        Qel::FirmwareUpgrade engine(manager, systems[0], mcs);
        const double cpu_start = ProcessCpuSeconds();
        const auto start = Clock::now();
        if (!engine.StartUpgrade()) {
            std::fprintf(stderr, "the upgrade was refused\n");
            return result;
        }
        if (!QelBench::WaitForRunEnd(engine, std::chrono::seconds(600))) {
            std::fprintf(stderr, "the upgrade did not end within 600 s\n");
            return result;
        }
        result.seconds = Seconds(Clock::now() - start);
        result.cpu_seconds = ProcessCpuSeconds() - cpu_start;
        if (engine.HasError()) {
            std::fprintf(stderr, "the upgrade failed: errors 0x%02x\n", engine.GetErrors().value);
            return result;
        }
    }
    manager.Disconnect();
    const bool flash_ok =
        bench.bridge->WithDevice([&](QelSim::Device& device) { return device.Flash() == QelTest::FlashOrder(image); });
    if (!flash_ok) std::fprintf(stderr, "the flash does not hold the image\n");
    result.ok = flash_ok;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (!QelSim::UmockdevPreloaded()) return QelBench::RerunUnderUmockdev(argv, "qel_bench_ftdi_upgrade");
    std::size_t mib = 2;
    int round_trips = 1000;
    double idle_seconds = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--round-trips") == 0)
            round_trips = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--idle-seconds") == 0)
            idle_seconds = std::atof(argv[i + 1]);
    }
    if (mib == 0 || round_trips <= 0 || idle_seconds <= 0) {
        std::fprintf(stderr, "usage: qel_bench_ftdi_upgrade [--mib N] [--round-trips N] [--idle-seconds N]\n");
        return 2;
    }
    boost::log::core::get()->set_logging_enabled(false);

    const auto image = QelTest::RandomImage(mib << 20, 2024);
    const std::string mcs_text = QelTest::WriteMcs(image);
    std::printf("FTDI bridge emulated on umockdev; simulated system with an instant flash; %zu MiB image\n", mib);
    std::printf("%-8s %-22s %-26s %-13s %s\n", "latency", "floor (round trips/s)", "upgrade", "upgrade CPU",
                "idle: process CPU, connection's threads' CPU, USB reads/s");
    for (const unsigned latency : {16u, 1u}) {
        const double floor = FloorRoundTrips(latency, round_trips);
        const UpgradeResult r = Upgrade(latency, image, mcs_text, idle_seconds);
        if (floor <= 0 || !r.ok) return 1;
        const double rate = static_cast<double>(image.size()) / r.seconds;
        char upgrade[64];
        std::snprintf(upgrade, sizeof upgrade, "%.1f s, %.1f KiB/s", r.seconds, rate / 1024);
        char cpu[32];
        std::snprintf(cpu, sizeof cpu, "%.2f s/MiB", r.cpu_seconds / static_cast<double>(mib));
        std::printf("%2u ms    %-22.0f %-26s %-13s %.1f %%, %.1f %% (%zu threads), %.0f\n", latency, floor, upgrade,
                    cpu, r.idle_cpu_share * 100, r.idle_host_share * 100, r.host_threads, r.idle_reads_per_second);
        std::fflush(stdout);
    }
    return 0;
}
