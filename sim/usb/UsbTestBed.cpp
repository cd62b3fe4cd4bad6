/*
 * Builds the umockdev bed with a root hub that carries its descriptors, creates a file of
 * recognised SuperSpeed ids inside the bed's root and exports its path, and hands out port,
 * address and tty numbers under one mutex.
 */
#include "sim/usb/UsbTestBed.h"

#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "sim/usb/UsbDescriptors.h"

namespace QelSim {

namespace {

// The variable the utility reads an extra file of ids from.
constexpr const char* kIdsVariable = "QEL_SUPERSPEED_IDS_FILE";

}  // namespace

UsbTestBed::UsbTestBed() {
    bed_ = umockdev_testbed_new();
    if (bed_ == nullptr) throw std::runtime_error("umockdev could not create a test bed");
    gchar* root = umockdev_testbed_get_root_dir(bed_);
    root_ = root;
    g_free(root);

    // A root hub, so that every device has the parent a real bus gives it.
    gchar* hub = umockdev_testbed_add_device(
        bed_, "usb", "usb1", nullptr, "busnum", "1\n", "devnum", "1\n", "speed", "5000\n", "bConfigurationValue", "1\n",
        "manufacturer", "Linux\n", "product", "xHCI Host Controller\n", nullptr, "DEVNAME", "/dev/bus/usb/001/001",
        "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM", "001", nullptr);
    if (hub == nullptr) {
        // The destructor does not run when a constructor throws, so the bed is released here.
        g_object_unref(bed_);
        throw std::runtime_error("umockdev could not add the root hub");
    }
    hub_path_ = hub;
    g_free(hub);
    std::vector<std::uint8_t> descriptors = RootHubDescriptors();
    umockdev_testbed_set_attribute_binary(bed_, hub_path_.c_str(), "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));

    // Empty until a simulated system is plugged: nothing else is recognised.
    ids_file_ = root_ + "/qel-superspeed-ids";
    // Opening truncates the file to a single comment line; ids are appended later by
    // RecogniseSuperSpeedId.
    std::ofstream(ids_file_) << "# SuperSpeed USB ids of the simulated Qel Systems on this bed\n";
    // Overwrites any earlier value, so the newest bed's file is the one named, and children
    // started afterwards inherit it.
    setenv(kIdsVariable, ids_file_.c_str(), 1);
}

UsbTestBed::~UsbTestBed() {
    const char* named = std::getenv(kIdsVariable);
    // Unset only while it still names this bed's file, so a setting made by a later bed survives.
    if (named != nullptr && ids_file_ == named) unsetenv(kIdsVariable);
    g_object_unref(bed_);
}

int UsbTestBed::NextTtyNumber() {
    std::lock_guard lock(mutex_);
    return next_tty_++;
}

void UsbTestBed::RecogniseSuperSpeedId(std::uint16_t vendor, std::uint16_t product) {
    std::lock_guard lock(mutex_);
    char line[16];
    // Ten characters plus the terminator fit in 16; vendor 0x12ab and product 0x34 give
    // "12ab:0034".
    std::snprintf(line, sizeof line, "%04x:%04x\n", vendor, product);
    // Append mode keeps earlier ids, and the mutex keeps concurrent lines from interleaving.
    std::ofstream(ids_file_, std::ios::app) << line;
}

std::pair<int, int> UsbTestBed::NextPort() {
    std::lock_guard lock(mutex_);
    const int port = next_port_++;
    // The root hub holds address 1, so the first call returns port 1 with address 2, the next port
    // 2 with address 3.
    return {port, port + 1};
}

}  // namespace QelSim
