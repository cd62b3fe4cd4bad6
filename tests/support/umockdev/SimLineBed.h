// SimLineBed: qel_sim --pty as a separate process behind a umockdev test
// bed's ttyUSB0, so that the serial manager finds it by the real port list
// (which inside the bed sees only the bed) and opens it by the real path.
//
// The bed's /dev/ttyUSB0 is a symbolic link to the simulator's terminal.
// qel_sim runs without the umockdev preload: its own terminal is real.
// Owner's thread only; the destructor ends the simulator by its pid. Start
// answers false with the reason in `error`. The user defines QEL_SIM_PATH
// (the simulator's path), as tests and benchmarks that start it do.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/NetNs.h"
#include "tests/support/SimProcess.h"

namespace QelTest {

class SimLineBed {
public:
    static constexpr const char* kPort = "/dev/ttyUSB0";
    static constexpr const char* kSerial = "SERIAL";

    SimLineBed() : bed_(umockdev_testbed_new()) {}
    ~SimLineBed() {
        sim_.reset();
        g_object_unref(bed_);
    }
    SimLineBed(const SimLineBed&) = delete;
    SimLineBed& operator=(const SimLineBed&) = delete;

    // Starts qel_sim --pty with `options` and puts it behind the bed's
    // ttyUSB0 (a USB adapter: the tty, its usb-serial port, the interface).
    bool Start(const std::vector<std::string>& options, std::string& error) {
        const std::string link = dir_.Path() + "/line";
        std::vector<std::string> argv{QEL_SIM_PATH, "--pty", link, "--serial", kSerial};
        argv.insert(argv.end(), options.begin(), options.end());
        {
            // The child inherits the environment; keep the preload out of it.
            const char* preload = getenv("LD_PRELOAD");
            const std::string saved = preload != nullptr ? preload : "";
            unsetenv("LD_PRELOAD");
            sim_ = std::make_unique<SimProcess>(argv);
            if (preload != nullptr) setenv("LD_PRELOAD", saved.c_str(), 1);
        }
        if (!sim_->WaitForOutput(std::string("qel_sim: serving ") + kSerial + " on " + link,
                                 std::chrono::seconds(30))) {
            error = "qel_sim did not start: " + sim_->Output();
            return false;
        }
        char terminal[PATH_MAX];
        if (realpath(link.c_str(), terminal) == nullptr) {
            error = "no terminal behind " + link;
            return false;
        }

        const std::string interface = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
        const std::string records = "P: " + interface + "/ttyUSB0/tty/ttyUSB0\nE: DEVNAME=/dev/ttyUSB0\n" +
                                    "E: SUBSYSTEM=tty\n\n" + "P: " + interface +
                                    "/ttyUSB0\nE: SUBSYSTEM=usb-serial\nE: DRIVER=ftdi_sio\n\n" + "P: " + interface +
                                    "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
        GError* failure = nullptr;
        if (!umockdev_testbed_add_from_string(bed_, records.c_str(), &failure)) {
            error = std::string("the test bed refused the adapter: ") + (failure ? failure->message : "");
            if (failure) g_error_free(failure);
            return false;
        }
        gchar* root = umockdev_testbed_get_root_dir(bed_);  // ours to free
        const std::string dev = std::string(root) + "/dev";
        g_free(root);
        mkdir(dev.c_str(), 0755);
        if (symlink(terminal, (dev + "/ttyUSB0").c_str()) != 0) {
            error = "cannot link " + dev + "/ttyUSB0";
            return false;
        }
        return true;
    }

    const std::string& Dir() const { return dir_.Path(); }
    SimProcess& Sim() { return *sim_; }

private:
    UMockdevTestbed* bed_;
    TempDir dir_;
    std::unique_ptr<SimProcess> sim_;
};

}  // namespace QelTest
