// qel_sim: a simulated Qel System for tests and demonstrations.
#include <csignal>
#include <iostream>

#include <unistd.h>

#include "sim/Device.h"
#include "sim/Options.h"
#include "sim/SampleImage.h"
#include "sim/StdioFrontEnd.h"
#include "sim/network/RunNetwork.h"
#include "sim/serial/PtyFrontEnd.h"
#include "sim/usb/RunUsb.h"

// Checks run in this order: help text to stdout with exit 0, parse errors to stderr with 2,
// --write-sample writes the file and exits without serving, then a serving mode is required. Usage
// errors give 2; failures at run time give 1.
int main(int argc, char* argv[]) {
    const QelSim::CommandLine command_line = QelSim::ParseCommandLine(argc, argv);
    if (command_line.help) {
        std::cout << command_line.text;
        return 0;
    }
    if (!command_line.ok) {
        std::cerr << "qel_sim: " << command_line.text << "\n";
        return 2;
    }
    // The image size comes from the command line and the seed is fixed, so the same size always
    // gives the same bytes.
    if (!command_line.write_sample.empty()) {
        std::string error;
        if (!QelSim::WriteSampleImage(command_line.write_sample, command_line.sample_bytes, QelSim::kSampleImageSeed,
                                      error)) {
            std::cerr << "qel_sim: " << error << "\n";
            return 1;
        }
        return 0;
    }
    if (!command_line.config.stdio && !command_line.config.net && !command_line.config.usb &&
        !command_line.config.pty) {
        std::cerr << "qel_sim: choose how to serve the system (--stdio, --pty LINK, --net ADDRESS, --usb-ftdi SERIAL "
                     "or --usb-ss SERIAL); see --help\n";
        return 2;
    }
#ifdef QEL_SIM_USB_EMULATION
    // USB serving needs the emulation library preloaded. If RerunWithUmockdevPreload returns, the
    // run ends with 1 and the error text it set.
    if (command_line.config.usb && !QelSim::UmockdevPreloaded()) {
        std::string error;
        QelSim::RerunWithUmockdevPreload(argv, error);
        std::cerr << "qel_sim: " << error << "\n";
        return 1;
    }
#else
    if (command_line.config.usb) {
        std::cerr << "qel_sim: built without the USB emulation (QEL_WITH_USB_EMULATION)\n";
        return 2;
    }
#endif
    // A host that goes away shows as a failed write, not as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    // One Device serves whichever front end is chosen below.
    QelSim::Device device(command_line.config.profile, command_line.config.faults);
    const QelSim::Pacing& pacing = command_line.config.pacing;
#ifdef QEL_SIM_USB_EMULATION
    // Front ends are tried in the order USB, network, pty, stdio; only the first one selected
    // runs, even when several options were given.
    if (command_line.config.usb) return QelSim::RunUsb(device, command_line.config.usb_options, pacing);
#endif
    if (command_line.config.net) return QelSim::RunNetwork(device, command_line.config.network, pacing);
    if (command_line.config.pty) return QelSim::RunPty(device, command_line.config.serial, pacing);
    return QelSim::RunStdio(device, STDIN_FILENO, STDOUT_FILENO, pacing);
}
