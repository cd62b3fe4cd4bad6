// qel_bench_serial_upgrade: times a whole firmware upgrade through the serial
// manager against qel_sim --pty paced like a 115200 baud line, and sets the
// rate of image data against what such a line can carry at most.
//
//   qel_bench_serial_upgrade [--kib N] [--runs N] [--baud N]
//
// The line limit: per 4096 bytes of image the host sends 64 data reports of
// 73 bytes and two 9-byte polls, at 10 bits per byte; answers travel the
// other way at the same time. The simulator programs instantly
// (--program-rate 0) and has no phase times. Two rates are printed: of the
// whole run (StartUpgrade to done, with the engine's paced status polls
// before and after the image), and of the programming phase alone (EraseOk
// to the last block), which is what the line carries. The program re-runs itself under umockdev's preload and puts
// the simulator behind a test bed's ttyUSB0, so that the manager's own
// discovery finds it without looking at this machine's real ports.
// Exit status 1 when a run fails or the flash does not hold the image.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/log/core.hpp>

#include "bench/BenchSupport.h"
#include "records/QELSystem.h"
#include "tests/support/McsImage.h"
#include "tests/support/umockdev/SimLineBed.h"
#include "tests/support/umockdev/UmockdevPreload.h"
#include "transports/serial/CM_RS422.h"
#include "upgrade/FirmwareUpgrade.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr double kReportBytes = 64 + 9;
constexpr double kPollBytes = 2 * 9;

struct RunResult {
    bool ok = false;
    double seconds = 0;          // StartUpgrade to done
    double program_seconds = 0;  // the programming phase alone (EraseOk to the last block)
    double program_bytes = 0;    // image bytes sent in that phase
};

Bytes FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult RunOnce(const Bytes& image, const std::string& mcs_text, unsigned baud) {
    RunResult result;
    QelTest::SimLineBed bed;
    const std::string firmware = bed.Dir() + "/image.mcs";
    const std::string flash = bed.Dir() + "/flash.bin";
    std::ofstream(firmware) << mcs_text;
    std::string error;
    if (!bed.Start({"--baud", std::to_string(baud), "--program-rate", "0", "--phase-ms", "0", "--firmware", firmware,
                    "--flash-erased", "--flash-dump", flash},
                   error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return result;
    }

    Qel::CM_RS422 manager;
    manager.SetIdentityQuery([](Qel::QELSystem& system) { system.QueryIdentity(); });
    const std::vector<Qel::QELSystem> systems = manager.Discover({});
    if (systems.size() != 1) {
        std::fprintf(stderr, "discovery found %zu systems\n", systems.size());
        return result;
    }
    manager.Connect(systems[0].PortName());
    std::istringstream mcs(mcs_text);
    {
        Qel::FirmwareUpgrade engine(manager, systems[0], mcs);
        const auto start = Clock::now();
        if (!engine.StartUpgrade()) {
            std::fprintf(stderr, "the upgrade was refused\n");
            return result;
        }
        // The status polls and phase changes before and after the image
        // are the engine's pace, not the line's: the programming phase is
        // timed on its own as well.
        // The phase ends with the last block the engine hands over (the
        // device may report ProgramOk in the same answer as done).
        std::optional<Clock::time_point> erased;
        Clock::time_point last_block{};
        std::uint32_t erased_bytes = 0;
        std::uint32_t sent = 0;
        // Ten times the image's time on the line, and a minute for the phases.
        const auto bound = std::chrono::seconds(60 + 10 * image.size() * 10 / baud);
        const bool ended = QelBench::WaitForRunEnd(engine, bound, std::chrono::milliseconds(1), [&] {
            if (!erased && engine.GetStatus().Has(Qel::FirmwareUpgradeStatus::EraseOk)) {
                erased = Clock::now();
                erased_bytes = engine.BytesTransferred();
            }
            if (engine.BytesTransferred() != sent) {
                sent = engine.BytesTransferred();
                last_block = Clock::now();
            }
        });
        if (!ended) {
            std::fprintf(stderr, "the upgrade did not end within %lld s\n", static_cast<long long>(bound.count()));
            return result;
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (erased && last_block > *erased) {
            result.program_seconds = std::chrono::duration<double>(last_block - *erased).count();
            result.program_bytes = static_cast<double>(sent - erased_bytes);
        }
        if (engine.HasError()) {
            std::fprintf(stderr, "the upgrade failed: errors 0x%02x\n", engine.GetErrors().value);
            return result;
        }
    }
    manager.Disconnect();
    const Bytes expected = QelTest::FlashOrder(image);
    for (int i = 0; i < 1000 && FileBytes(flash) != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.ok = FileBytes(flash) == expected;
    if (!result.ok) std::fprintf(stderr, "the flash does not hold the image\n");
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    QelTest::EnsureUmockdevPreload(argc, argv);
    std::signal(SIGHUP, SIG_IGN);
    std::size_t kib = 256;
    int runs = 3;
    unsigned baud = 115200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--kib") == 0)
            kib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--runs") == 0)
            runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--baud") == 0)
            baud = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (kib == 0 || runs <= 0 || baud == 0) {
        std::fprintf(stderr, "usage: qel_bench_serial_upgrade [--kib N] [--runs N] [--baud N]\n");
        return 2;
    }
    boost::log::core::get()->set_logging_enabled(false);

    const Bytes image = QelTest::RandomImage(kib << 10, 2026);
    const std::string mcs_text = QelTest::WriteMcs(image);
    const double limit = baud / 10.0 * 4096 / (64 * kReportBytes + kPollBytes);

    std::printf("upgrade of %zu KiB over qel_sim --pty at %u baud; line limit %.0f bytes/s of image\n", kib, baud,
                limit);
    std::vector<double> rates;
    std::vector<double> program_rates;
    for (int run = 1; run <= runs; ++run) {
        const RunResult r = RunOnce(image, mcs_text, baud);
        if (!r.ok) return 1;
        rates.push_back(static_cast<double>(image.size()) / r.seconds);
        program_rates.push_back(r.program_seconds > 0 ? r.program_bytes / r.program_seconds : 0);
        std::printf(
            "run %d: whole run %.2f s, %.0f bytes/s (%.1f %% of the line limit); programming phase %.0f "
            "bytes/s (%.1f %%)\n",
            run, r.seconds, rates.back(), 100 * rates.back() / limit, program_rates.back(),
            100 * program_rates.back() / limit);
    }
    std::printf("median: whole run %.0f bytes/s (%.1f %%), programming phase %.0f bytes/s (%.1f %%)\n",
                QelBench::Median(rates), 100 * QelBench::Median(rates) / limit, QelBench::Median(program_rates),
                100 * QelBench::Median(program_rates) / limit);
    return 0;
}
