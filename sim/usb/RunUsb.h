// qel_sim's USB front end: builds an umockdev test bed with the simulated
// system behind an emulated FTDI bridge or SuperSpeed device, then either runs
// a command inside it (a child with umockdev's preload and the bed's
// environment, so that a host program reaches the emulated device) or serves
// until SIGINT or SIGTERM. The bed is removed on every way out.
//
// Runs on the caller's (main) thread, which must not have started threads of
// its own: the stop signals are blocked here before the emulation starts its
// threads. Answers the command's exit status (128 + signal when a signal
// ended it), 0 after a stop signal without command, 1 when the bed could not
// be built and 127 when the command could not be started (reasons go to
// standard error).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/Device.h"
#include "sim/Pacing.h"

namespace QelSim {

enum class UsbKind { Ftdi, SuperSpeed };

struct UsbFrontEndOptions {
    UsbKind kind = UsbKind::Ftdi;
    std::string serial;                // the device's USB serial number
    std::vector<std::string> command;  // run inside the bed; empty: serve until stopped
    // Another instrument's device plugged beside the system (vendor, product):
    // vendor-class bulk endpoints like a Qel System's, an id no host is told
    // to recognise, and no answer ever. Its usbfs requests are reported on
    // standard error at the end.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> foreign;
};

int RunUsb(Device& device, const UsbFrontEndOptions& options, const Pacing& pacing = {});

// umockdev builds its beds through its own preload (it checks sysfs paths as
// the preloaded program sees them), so the process that owns a bed must run
// with it. True when it is loaded into this process.
bool UmockdevPreloaded();
// Replaces the process with a fresh run of itself (same argv) with the
// preload in LD_PRELOAD; answers only when that fails (the reason in `error`).
void RerunWithUmockdevPreload(char* const argv[], std::string& error);

// LD_PRELOAD for a child that must see the bed: a sanitizer runtime this
// process carries comes first (the sanitizers insist), then umockdev's
// preload, then what LD_PRELOAD held already. A sanitizer build of qel_sim
// thus suits commands of the same build; a ThreadSanitizer runtime preloaded
// into a program built without it crashes that program.
std::string UmockdevPreloadFor(const char* existing);

}  // namespace QelSim
