// qel_bench_superspeed: the SuperSpeed connection manager through the
// emulated SuperSpeed device: request/answer round trips, memory transfers
// each way (64 MiB by default), and a firmware upgrade with an instant flash
// (2 MiB). Every USB request costs a few Unix-socket round trips to the
// emulation's handler, so each figure is printed next to the emulation's own
// floor, measured first in the same test bed with libusb alone: bare round
// trips, and bulk throughput in the pieces the transport uses.
//
//   qel_bench_superspeed [--seconds S] [--mib N] [--upgrade-kib K]
//
// Re-runs itself under umockdev's preload. Exit status 1 when something failed.
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "bench/UmockdevRerun.h"
#include "bench/UsbEmulationFloor.h"
#include "messaging/Message.h"
#include "records/QELController.h"
#include "records/QELSynthesiser.h"
#include "records/QELSystem.h"
#include "sim/Device.h"
#include "sim/usb/SuperSpeedSystem.h"
#include "sim/usb/UsbTestBed.h"
#include "tests/support/McsImage.h"
#include "transports/superspeed/CM_CYUSB.h"
#include "upgrade/FirmwareUpgrade.h"

namespace {

using QelBench::Clock;
using QelBench::Since;

// The pieces the transport moves memory in.
constexpr std::size_t kWritePiece = 128 * 1024;
// main hands both sizes to SuperSpeedThroughput and prints them in KiB (128 and 8), so changing
// them also changes the floor that the transfer figures are compared with.
constexpr std::size_t kReadPiece = 8 * 1024;

// The emulation's floor, measured before the transport's figures.
struct Floor {
    // Filled in main only after both floor measurements succeed; RoundTrips uses per_second as the
    // 100 % mark of its percentage.
    QelBench::RoundTrips trips;
    // Transfers uses to_device_mib_s and from_device_mib_s as the 100 % mark for each direction.
    QelBench::Throughput bulk;
};

// Counts TransferDone and keeps its value.
class DoneWaiter : public Qel::IEventHandler {
public:
    // Events other than TransferDone are ignored; param is kept as the count moved, and a second
    // TransferDone before Wait overwrites the first.
    void OnEvent(void*, int event, int param) override {
        if (event != Qel::MessageEvent::TransferDone) return;
        std::lock_guard lock(mutex_);
        moved_ = param;
        done_ = true;
        cv_.notify_all();
    }
    // Waits up to ten minutes and returns the kept count, or -1 on timeout, which never matches a
    // positive expected size; clearing done_ lets one waiter serve the next transfer.
    int Wait() {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::minutes(10), [this] { return done_; });
        const int moved = done_ ? moved_ : -1;
        done_ = false;
        return moved;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    int moved_ = 0;
};

// Members are built in declaration order, so device exists before system takes it with the bed,
// and the constructor body discovers and connects only after the emulated system is in place.
struct Bench {
    Bench(QelSim::UsbTestBed& bed, QelSim::Profile profile) : device(profile), system(bed, device) {
        // The identity callback is empty, so systems found by Discover are not queried; Connect
        // uses the profile serial plus ":USB" as the port name.
        manager.SetIdentityQuery([](Qel::QELSystem&) {});
        manager.Discover({});
        manager.Connect(profile.serial + ":USB");
    }
    QelSim::Device device;
    QelSim::SuperSpeedSystem system;
    Qel::CM_CYUSB manager;
};

// Counts completed SendAndWait calls until the time runs out; any incomplete answer returns false
// with nothing printed.
bool RoundTrips(QelSim::UsbTestBed& bed, const Floor& floor, double seconds) {
    Bench bench(bed, QelSim::DefaultProfile());
    if (!bench.manager.IsOpen()) return false;
    const Qel::HostReport magic(0x11, Qel::HostReport::Read, 0);
    std::size_t count = 0;
    const auto start = Clock::now();
    while (Since(start) < seconds) {
        if (!bench.manager.SendAndWait(magic).IsComplete()) return false;
        ++count;
    }
    // The divisor is the elapsed time, which runs past seconds by the last call: e.g. 30000 trips
    // in 3.0 s is 10000 /s, 80 % of a 12500 /s floor.
    const double rate = static_cast<double>(count) / Since(start);
    std::printf("round trips, SendAndWait one at a time:  %8.0f /s    floor %8.0f /s (%3.0f %%)\n", rate,
                floor.trips.per_second, 100.0 * rate / floor.trips.per_second);
    return true;
}

// Each benchmark builds its own Bench, and the waiter is subscribed before either transfer starts.
bool Transfers(QelSim::UsbTestBed& bed, const Floor& floor, unsigned mib) {
    Bench bench(bed, QelSim::DefaultProfile());
    if (!bench.manager.IsOpen()) return false;
    DoneWaiter waiter;
    bench.manager.Subscribe(Qel::MessageEvent::TransferDone, &waiter);
    // 64 MiB gives 67108864 bytes; this count must fit in int, since both the read length and the
    // waiter's value are compared as int.
    const std::size_t bytes = std::size_t{mib} << 20;
    Qel::TransferData out(bytes, 0x5A);
    auto start = Clock::now();
    // The timer spans the call and the TransferDone wait, so the figure holds whether the call
    // returns at once or after the data moved.
    bool ok = bench.manager.TransferToDevice(out, 0, 0, nullptr) && waiter.Wait() == static_cast<int>(bytes);
    const double to = Since(start);
    Qel::TransferData in;
    start = Clock::now();
    // && skips the read when the write failed; from is still measured but only printed when ok.
    ok = ok && bench.manager.TransferFromDevice(in, 0, static_cast<int>(bytes), 0, nullptr) &&
         waiter.Wait() == static_cast<int>(bytes) && in.size() == bytes;
    const double from = Since(start);
    // The waiter is a local, so it is removed from the manager before the function returns.
    bench.manager.Unsubscribe(Qel::MessageEvent::TransferDone, &waiter);
    if (ok) {
        // mib / to gives MiB/s: 64 MiB in 0.5 s is 128 MiB/s, 80 % of a 160 MiB/s floor.
        std::printf("memory transfer of %u MiB to the device: %8.1f MiB/s floor %8.1f MiB/s (%3.0f %%)\n", mib,
                    mib / to, floor.bulk.to_device_mib_s, 100.0 * mib / to / floor.bulk.to_device_mib_s);
        std::printf("memory transfer of %u MiB from the device: %6.1f MiB/s floor %8.1f MiB/s (%3.0f %%)\n", mib,
                    mib / from, floor.bulk.from_device_mib_s, 100.0 * mib / from / floor.bulk.from_device_mib_s);
    }
    return ok;
}

bool Upgrade(QelSim::UsbTestBed& bed, unsigned kib) {
    const auto image = QelTest::RandomImage(std::size_t{kib} << 10, kib);
    QelSim::Profile profile = QelSim::DefaultProfile();
    // Zeroing every phase makes the flash instant, so the time is spent in the transport and the
    // upgrade engine.
    profile.timing.SetAllPhases(0);
    profile.expected_firmware = QelTest::FlashOrder(image);
    profile.flash_erased = true;
    Bench bench(bed, profile);
    if (!bench.manager.IsOpen()) return false;
    // FirmwareUpgrade gets this record for the open port, with controller and synthesiser both
    // marked RemoteUpgrade, together with the manager and the MCS text.
    Qel::QELSystem system(&bench.manager, profile.serial + ":USB");
    Qel::ControllerCaps caps;
    caps.RemoteUpgrade = true;
    system.Controller() = Qel::QELController("ULIX3", "Controller", caps, {}, {});
    Qel::SynthCaps synth_caps;
    synth_caps.RemoteUpgrade = true;
    system.Synthesiser() = Qel::QELSynthesiser("ULIX3", "Synthesiser", synth_caps, {}, {}, nullptr);
    std::istringstream mcs(QelTest::WriteMcs(image));
    Qel::FirmwareUpgrade engine(bench.manager, system, mcs);
    const auto start = Clock::now();
    if (!engine.StartUpgrade()) return false;
    // Its result is not checked; IsDone below decides, so a timeout shows as done 0.
    QelBench::WaitForRunEnd(engine, std::chrono::seconds(600));
    const double took = Since(start);
    const bool ok = engine.IsDone() && !engine.HasError();
    if (!ok)
        std::fprintf(stderr, "upgrade: done %d, errors 0x%x\n", engine.IsDone(),
                     static_cast<unsigned>(engine.GetErrors().value));
    // E.g. 2048 KiB in 4.0 s prints 512.0 KiB/s.
    if (ok) std::printf("upgrade of %u KiB, instant flash: %.2f s (%.1f KiB/s)\n", kib, took, kib / took);
    return ok;
}

// The time a discovery takes with the system alone and with another
// instrument's device beside it (vendor-class bulk endpoints like the
// system's, an id nobody lists, no answers): the difference is what that
// device costs a scan.
bool ScanBesideForeignDevice(QelSim::UsbTestBed& bed) {
    // Each case scans five times and keeps the fastest, so one slow scan does not set the figure.
    constexpr int kScans = 5;
    QelSim::Device device(QelSim::DefaultProfile());
    QelSim::SuperSpeedSystem system(bed, device);
    Qel::CM_CYUSB manager;
    // Unlike Bench, each found system is asked its identity, so every scan includes that exchange.
    manager.SetIdentityQuery([](Qel::QELSystem& found) { found.QueryIdentity(); });
    auto fastest = [&] {
        double best = 1e9;
        for (int i = 0; i < kScans; ++i) {
            const auto start = Clock::now();
            const std::size_t found = manager.Discover({}).size();
            // Both cases must find exactly one system; a second would mean the foreign device was
            // taken for one, and -1 marks the failure.
            if (found != 1) {
                std::fprintf(stderr, "discovery found %zu systems\n", found);
                return -1.0;
            }
            best = std::min(best, Since(start));
        }
        return best;
    };
    // Measured before other exists, so these scans see only the system.
    const double alone = fastest();
    QelSim::Device other_model(QelSim::DefaultProfile());
    QelSim::SuperSpeedOptions options;
    options.vendor = 0xABCD;
    options.product_id = 0x1234;
    options.layout = QelSim::SuperSpeedLayout::SecondAlternate;
    options.recognised = false;
    // Created after the first measurement and kept to the end of the function, so the second set
    // of scans runs beside it.
    QelSim::SuperSpeedSystem other(bed, other_model, options);
    // The three IN endpoints hang instead of answering, so any read a scan starts there gets no
    // reply, and that cost shows in beside minus alone.
    for (const std::uint8_t endpoint : {QelSim::SuperSpeedSystem::kResponseIn, QelSim::SuperSpeedSystem::kUploadIn,
                                        QelSim::SuperSpeedSystem::kInterruptIn})
        other.SetEndpointFault(endpoint, QelSim::EndpointFault::Hang);
    const double beside = fastest();
    std::uint64_t requests = 0;
    {
        // Counters are read under the emulation's lock; requests covers every usbfs request the
        // foreign device got since it was created.
        const auto lock = other.Emulation().Lock();
        requests = other.Emulation().CountersLocked().requests;
    }
    // A -1 from either case fails the bench without printing.
    if (alone < 0 || beside < 0) return false;
    std::printf(
        "discovery with identity (fastest of %d): %.1f ms alone, %.1f ms beside another instrument's "
        "device (%+.1f ms); that device got %llu usbfs requests\n",
        kScans, alone * 1e3, beside * 1e3, (beside - alone) * 1e3, static_cast<unsigned long long>(requests));
    return true;
}

}  // namespace

// Without umockdev's preload the process returns the status of its rerun under it.
int main(int argc, char** argv) {
    if (!QelSim::UmockdevPreloaded()) return QelBench::RerunUnderUmockdev(argv, "qel_bench_superspeed");
    // Only errors are logged, so transport logging does not mix with the printed figures.
    boost::log::core::get()->set_filter(boost::log::trivial::severity >= boost::log::trivial::error);
    double seconds = 3;
    unsigned mib = 64;
    unsigned upgrade_kib = 2048;
    // Options are read as flag-value pairs: an unknown flag is skipped with its value, a trailing
    // flag without one is ignored, and atof/atoi give 0 for non-numbers.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--mib") == 0) mib = static_cast<unsigned>(std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--upgrade-kib") == 0) upgrade_kib = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    QelSim::UsbTestBed bed;
    Floor floor;
    // The floor is measured first with the same seconds and mib, so each later figure compares
    // with this test bed's libusb-alone rate.
    const auto trips = QelBench::SuperSpeedRoundTrips(bed, seconds);
    const auto bulk = QelBench::SuperSpeedThroughput(bed, mib, kWritePiece, kReadPiece);
    // Without a floor there is nothing to compare with, so no transport run starts.
    if (!trips || !bulk) {
        std::fprintf(stderr, "qel_bench_superspeed: the emulated device could not be reached without the transport\n");
        return 1;
    }
    floor = {*trips, *bulk};
    std::printf(
        "emulation floor (libusb alone, this test bed): %.0f round trips/s; %u MiB in %zu KiB writes %.1f MiB/s, "
        "in %zu KiB reads %.1f MiB/s\n",
        floor.trips.per_second, mib, kWritePiece / 1024, floor.bulk.to_device_mib_s, kReadPiece / 1024,
        floor.bulk.from_device_mib_s);
    // && runs the benchmarks in order and stops at the first failure, so the ones after it do not
    // run.
    const bool ok = RoundTrips(bed, floor, seconds) && Transfers(bed, floor, mib) && Upgrade(bed, upgrade_kib) &&
                    ScanBesideForeignDevice(bed);
    if (!ok) std::fprintf(stderr, "qel_bench_superspeed: a request, transfer or upgrade failed\n");
    return ok ? 0 : 1;
}
