// qel_bench_usb_pair: one simulated system behind an emulated FTDI bridge
// (serial QelF0001) and one behind an emulated SuperSpeed device (QelS0001),
// on the same umockdev test bed, with a command run inside it; the USB half
// of the many-systems benchmark (bench/many_systems.sh), which qel_sim cannot
// give since it serves one device per bed.
//
//   qel_bench_usb_pair [qel_sim model options] -- COMMAND [ARGUMENT...]
//
// The model options are qel_sim's (--firmware, --flash-erased, --erase-ms,
// --program-rate, ...) and apply to both systems; a --flash-dump path gets
// ".ftdi" and ".ss" added, one file each. Exits with the command's status
// (128 + signal when a signal ended it), 2 on a bad command line, 1 when the
// bed could not be built. The program runs itself again under umockdev's
// preload when started without it; the command inherits the preload and the
// bed's environment.
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <cxxopts.hpp>

#include "bench/UmockdevRerun.h"
#include "sim/Device.h"
#include "sim/Options.h"
#include "sim/usb/FtdiBridge.h"
#include "sim/usb/RunUsb.h"
#include "sim/usb/SuperSpeedSystem.h"
#include "sim/usb/UsbTestBed.h"

namespace {

QelSim::Profile ProfileFor(QelSim::Profile profile, const std::string& serial, const char* dump_suffix) {
    profile.serial = serial;
    if (!profile.flash_dump_path.empty()) profile.flash_dump_path += dump_suffix;
    return profile;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (!QelSim::UmockdevPreloaded()) return QelBench::RerunUnderUmockdev(argv, "qel_bench_usb_pair");

    int split = 1;
    while (split < argc && std::strcmp(argv[split], "--") != 0) ++split;
    if (split + 1 >= argc) {
        std::fprintf(stderr, "usage: qel_bench_usb_pair [qel_sim model options] -- COMMAND [ARGUMENT...]\n");
        return 2;
    }
    QelSim::SimConfig config;
    try {
        cxxopts::Options options("qel_bench_usb_pair", "two emulated USB systems, one test bed");
        QelSim::AddModelOptions(options);
        const cxxopts::ParseResult parsed = options.parse(split, argv);
        std::string error;
        if (!QelSim::ApplyModelOptions(parsed, config, error)) {
            std::fprintf(stderr, "qel_bench_usb_pair: %s\n", error.c_str());
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qel_bench_usb_pair: %s\n", e.what());
        return 2;
    }
    // A host that goes away shows as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);

    QelSim::Device ftdi_device(ProfileFor(config.profile, "QelF0001", ".ftdi"), config.faults);
    QelSim::Device superspeed_device(ProfileFor(config.profile, "QelS0001", ".ss"), config.faults);
    std::unique_ptr<QelSim::UsbTestBed> bed;
    std::unique_ptr<QelSim::FtdiBridge> ftdi;
    std::unique_ptr<QelSim::SuperSpeedSystem> superspeed;
    try {
        bed = std::make_unique<QelSim::UsbTestBed>();
        QelSim::FtdiOptions ftdi_options;
        ftdi_options.serial = "QelF0001";
        ftdi = std::make_unique<QelSim::FtdiBridge>(*bed, ftdi_device, ftdi_options);
        QelSim::SuperSpeedOptions superspeed_options;
        superspeed_options.serial = "QelS0001";
        superspeed = std::make_unique<QelSim::SuperSpeedSystem>(*bed, superspeed_device, superspeed_options);
        ftdi->SetPacing(config.pacing);
        superspeed->SetPacing(config.pacing);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qel_bench_usb_pair: %s\n", e.what());
        return 1;
    }

    std::fflush(stdout);
    std::fflush(stderr);
    int status = 1;
    const pid_t child = fork();
    if (child == 0) {
        // The emulated nodes are pseudo-terminals: a session leader would
        // take one as its terminal and die of SIGHUP when it goes.
        std::signal(SIGHUP, SIG_IGN);
        execvp(argv[split + 1], argv + split + 1);
        std::fprintf(stderr, "qel_bench_usb_pair: cannot run %s: %s\n", argv[split + 1], std::strerror(errno));
        _exit(127);
    }
    if (child > 0) {
        int raw = 0;
        while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {}
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 1;
    }
    superspeed.reset();
    ftdi.reset();
    bed.reset();
    return status;
}
