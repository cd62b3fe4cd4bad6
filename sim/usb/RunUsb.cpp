/*
 * Runs the USB front end on the calling thread: it blocks the stop signals and SIGCHLD, builds an
 * umockdev test bed holding an emulated FTDI bridge or SuperSpeed device and, when asked, a
 * foreign device that never answers, then either waits for a stop signal or forks the command and
 * waits for it. The child gets umockdev's preload in LD_PRELOAD, with any sanitizer runtime found
 * through dl_iterate_phdr placed first. Afterwards the foreign device's counters go to standard
 * error, the devices are destroyed before the bed, and the original signal mask is restored.
 */
#include "sim/usb/RunUsb.h"

#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "sim/usb/FtdiBridge.h"
#include "sim/usb/SuperSpeedSystem.h"
#include "sim/usb/UsbTestBed.h"

namespace QelSim {

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

// Text after the last slash, or the whole string when there is none: "/lib/libtsan.so" gives
// "libtsan.so".
std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// RunUsb blocks these and takes them with sigwait or sigtimedwait, so no handler is installed.
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, signal);
    return set;
}

// Runs only in the forked child. The mask is restored first because exec keeps blocked signals,
// and a command with SIGINT blocked could not be stopped. Failure is reported with write and
// _exit(127), so stdio buffers and exit handlers copied from the parent do not run a second time.
[[noreturn]] void ExecChild(const std::vector<std::string>& command, const sigset_t& original_mask) {
    pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);
    // The emulated node is a pseudo-terminal: a child that is a session
    // leader would take it as its terminal and die of SIGHUP on unplug.
    std::signal(SIGHUP, SIG_IGN);
    const std::string preload = UmockdevPreloadFor(std::getenv("LD_PRELOAD"));
    setenv("LD_PRELOAD", preload.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    const std::string message = "qel_sim: cannot run " + command[0] + ": " + std::strerror(errno) + "\n";
    [[maybe_unused]] const ssize_t ignored = write(STDERR_FILENO, message.data(), message.size());
    _exit(127);
}

// Shell-style status: exit 3 gives 3, death by SIGTERM (15) gives 143, anything else gives 1.
int ExitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// Waits for the child, handing a stop signal on to it; a child that has not
// ended ten seconds after that is killed.
int WaitForChild(pid_t child, const sigset_t& wait_set) {
    // max() means no kill is pending; the first forwarded signal arms it ten seconds ahead, and
    // later signals do not push it back.
    std::chrono::steady_clock::time_point kill_at = std::chrono::steady_clock::time_point::max();
    for (;;) {
        int status = 0;
        // WNOHANG, so each round also checks the kill deadline; the sigtimedwait below bounds a
        // round at 200 ms.
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child) return ExitStatus(status);
        // Any waitpid error other than an interrupted call, such as ECHILD, ends the wait with 1.
        if (ended < 0 && errno != EINTR) return 1;
        if (std::chrono::steady_clock::now() >= kill_at) {
            kill(child, SIGKILL);
            kill_at = std::chrono::steady_clock::time_point::max();
        }
        const timespec period{0, 200 * 1000 * 1000};
        // SIGCHLD is in the set only to cut the round short when the child ends; a timeout returns
        // -1 and is skipped.
        const int signal = sigtimedwait(&wait_set, nullptr, &period);
        if (signal > 0 && signal != SIGCHLD) {
            kill(child, signal);
            if (kill_at == std::chrono::steady_clock::time_point::max())
                kill_at = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        }
    }
}

}  // namespace

// The callback returns 0 so that every loaded object is visited; any version suffix after the
// preload's name still matches.
bool UmockdevPreloaded() {
    bool found = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name != nullptr && BaseName(info->dlpi_name).starts_with("libumockdev-preload.so"))
                *static_cast<bool*>(data) = true;
            return 0;
        },
        &found);
    return found;
}

// LD_PRELOAD is set in this process's environment so that execv passes it on; the function returns
// only when exec did not happen.
void RerunWithUmockdevPreload(char* const argv[], std::string& error) {
    const std::string preload = UmockdevPreloadFor(std::getenv("LD_PRELOAD"));
    setenv("LD_PRELOAD", preload.c_str(), 1);
#ifdef QEL_SIM_TSAN_SUPPRESSIONS
    if (preload.find("libtsan.so") != std::string::npos) {
        // GLib's futex locks are invisible to ThreadSanitizer, so umockdev's
        // worker looks racy; races in our own code are still reported.
        std::string options = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
        if (!options.empty()) options += ':';
        options += "suppressions=" QEL_SIM_TSAN_SUPPRESSIONS;
        setenv("TSAN_OPTIONS", options.c_str(), 1);
    }
#endif
    // The program itself, not argv[0], which a relative name may not reach.
    char self[4096];
    // readlink writes no terminator, hence the spare byte; a failure or an empty result leaves
    // `error` set.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        error = "cannot find this program to run it with " + std::string(kPreload);
        return;
    }
    self[length] = '\0';
    execv(self, argv);
    error = "cannot run " + std::string(self) + " with " + kPreload + ": " + std::strerror(errno);
}

// Result order: loaded sanitizer runtimes by full path, then kPreload, then the existing value.
// With libasan loaded and an existing "libfoo.so", that gives "<libasan
// path>:libumockdev-preload.so.0:libfoo.so".
std::string UmockdevPreloadFor(const char* existing) {
    // Already there (this process was started with it): keep the order it has.
    if (existing != nullptr && std::strstr(existing, kPreload) != nullptr) return existing;

    std::vector<std::string> runtimes;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            // The main program's entry has an empty name and is skipped.
            if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
            const std::string base = BaseName(info->dlpi_name);
            if (base.starts_with("libasan.so") || base.starts_with("libtsan.so") || base.starts_with("libubsan.so") ||
                base.starts_with("liblsan.so"))
                static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
            return 0;
        },
        &runtimes);
    std::string preload;
    for (const std::string& runtime : runtimes) preload += runtime + ":";
    preload += kPreload;
    if (existing != nullptr && existing[0] != '\0') preload += std::string(":") + existing;
    return preload;
}

int RunUsb(Device& device, const UsbFrontEndOptions& options, const Pacing& pacing) {
    // Blocked before the emulation starts threads, so only this thread takes them.
    const sigset_t stop = StopSignals();
    sigset_t wait_set = stop;
    sigaddset(&wait_set, SIGCHLD);
    sigset_t original;
    pthread_sigmask(SIG_BLOCK, &wait_set, &original);

    // Declared outside the try so that they outlive it; they are reset in a fixed order at the
    // end.
    std::unique_ptr<UsbTestBed> bed;
    std::unique_ptr<FtdiBridge> ftdi;
    std::unique_ptr<SuperSpeedSystem> superspeed;
    std::unique_ptr<Device> foreign_model;
    std::unique_ptr<SuperSpeedSystem> foreign;
    // If a constructor throws, the objects already built are destroyed by their unique_ptrs in
    // reverse declaration order, so the bed goes last.
    try {
        bed = std::make_unique<UsbTestBed>();
        if (options.foreign) {
            // Plugged first, so that a host that walks the bus meets it first.
            foreign_model = std::make_unique<Device>(DefaultProfile());
            SuperSpeedOptions foreign_options;
            foreign_options.vendor = options.foreign->first;
            foreign_options.product_id = options.foreign->second;
            foreign_options.serial = "0000000000000001";
            foreign_options.manufacturer = "Other Instruments";
            foreign_options.product = "USB 3 Streaming Board";
            foreign_options.layout = SuperSpeedLayout::SecondAlternate;
            foreign_options.recognised = false;
            foreign = std::make_unique<SuperSpeedSystem>(*bed, *foreign_model, foreign_options);
            // Every endpoint it can have is set to Hang, so its transfers are never completed.
            for (const std::uint8_t endpoint :
                 {SuperSpeedSystem::kResponseIn, SuperSpeedSystem::kUploadIn, SuperSpeedSystem::kInterruptIn,
                  SuperSpeedSystem::kCommandOut, SuperSpeedSystem::kDownloadOut})
                foreign->SetEndpointFault(endpoint, EndpointFault::Hang);
        }
        if (options.kind == UsbKind::Ftdi) {
            FtdiOptions ftdi_options;
            ftdi_options.serial = options.serial;
            ftdi = std::make_unique<FtdiBridge>(*bed, device, ftdi_options);
            ftdi->SetPacing(pacing);
        } else {
            SuperSpeedOptions superspeed_options;
            superspeed_options.serial = options.serial;
            superspeed = std::make_unique<SuperSpeedSystem>(*bed, device, superspeed_options);
            superspeed->SetPacing(pacing);
        }
    } catch (const std::exception& e) {
        std::cerr << "qel_sim: " << e.what() << "\n";
        pthread_sigmask(SIG_SETMASK, &original, nullptr);
        return 1;
    }

    int result = 0;
    if (options.command.empty()) {
        std::cout << "qel_sim: serving USB device " << options.serial << " in the test bed " << bed->RootDir()
                  << " (run programs with LD_PRELOAD=" << kPreload << " UMOCKDEV_DIR=" << bed->RootDir() << ")"
                  << std::endl;
        int signal = 0;
        // Returns once a stop signal is pending; which signal arrived does not matter, and the
        // result stays 0.
        sigwait(&stop, &signal);
    } else {
        // Flushed before fork so that buffered output is not written by both processes.
        std::cout.flush();
        std::cerr.flush();
        const pid_t child = fork();
        if (child < 0) {
            std::cerr << "qel_sim: cannot start " << options.command.front() << ": " << std::strerror(errno) << "\n";
            result = 127;
        } else if (child == 0) {
            ExecChild(options.command, original);
        } else {
            result = WaitForChild(child, wait_set);
        }
    }
    // Read after serving or the command has ended; Counters takes the emulation's lock itself, but
    // the usbfs counters need the lock taken here.
    if (foreign) {
        UsbCounters usb;
        {
            const auto lock = foreign->Emulation().Lock();
            usb = foreign->Emulation().CountersLocked();
        }
        const SuperSpeedCounters counters = foreign->Counters();
        char id[16];
        // Sixteen bytes hold "1234:5678" and its terminator.
        std::snprintf(id, sizeof id, "%04x:%04x", options.foreign->first, options.foreign->second);
        std::cerr << "qel_sim: foreign USB device " << id << ": " << usb.requests << " usbfs requests, "
                  << usb.submitted << " transfers, " << counters.commands << " writes, " << counters.set_interfaces
                  << " alternate-setting requests\n";
    }
    // The emulated devices go before the bed they live in.
    ftdi.reset();
    superspeed.reset();
    foreign.reset();
    bed.reset();
    // Restored last, so a stop signal that arrives during teardown stays pending until here.
    pthread_sigmask(SIG_SETMASK, &original, nullptr);
    return result;
}

}  // namespace QelSim
