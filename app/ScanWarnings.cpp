/*
 * Collects one warning line for each problem in a SuperSpeed USB id file and for each
 * --serial-port the serial port list's test rejects. Each part is compiled only with its
 * transport, so a build with neither returns an empty list. Library texts and environment paths
 * pass through ShownText before being shown.
 */
#include "app/ScanWarnings.h"

#include "app/DeviceText.h"

#if QEL_WITH_USB
#include "usb/UsbIdList.h"
#endif
#if QEL_WITH_SERIAL
#include "transports/serial/SerialPortList.h"
#endif

std::vector<std::string> ScanInputWarnings([[maybe_unused]] const CommandLine& cmd) {
    std::vector<std::string> warnings;
#if QEL_WITH_USB
    std::vector<Qel::UsbIdFileProblem> problems;
    Qel::UsbIdList::Load(problems);
    for (const Qel::UsbIdFileProblem& problem : problems) {
        // Paths come from the environment: shown like device text.
        const std::string file = ShownText(problem.file);
        // A whole-file problem says the file is ignored; a problem within it just names the
        // problem.
        warnings.push_back(problem.whole_file
                               ? "Warning: the SuperSpeed USB id file " + file +
                                     " is ignored: " + ShownText(problem.problem)
                               : "Warning: the SuperSpeed USB id file " + file + ": " + ShownText(problem.problem));
    }
#endif
#if QEL_WITH_SERIAL
    // The host's port list is read only when some port was named, and once for all of them.
    if (!cmd.serial_ports.empty()) {
        const std::vector<std::string> listed = Qel::ListSerialPorts();
        for (const std::string& port : cmd.serial_ports) {
            if (const auto problem = Qel::SerialPortProblem(port, listed)) {
                warnings.push_back("Warning: --serial-port " + ShownText(port) +
                                   " is not scanned: " + ShownText(*problem));
            }
        }
    }
#endif
    return warnings;
}
