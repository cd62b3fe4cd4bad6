#include "sim/usb/UsbTestBed.h"

#include <umockdev.h>

#include <stdexcept>

#include "sim/usb/UsbDescriptors.h"

namespace QelSim {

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
        g_object_unref(bed_);
        throw std::runtime_error("umockdev could not add the root hub");
    }
    hub_path_ = hub;
    g_free(hub);
    std::vector<std::uint8_t> descriptors = RootHubDescriptors();
    umockdev_testbed_set_attribute_binary(bed_, hub_path_.c_str(), "descriptors", descriptors.data(),
                                          static_cast<gint>(descriptors.size()));
}

UsbTestBed::~UsbTestBed() {
    g_object_unref(bed_);
}

std::pair<int, int> UsbTestBed::NextPort() {
    std::lock_guard lock(mutex_);
    const int port = next_port_++;
    return {port, port + 1};
}

}  // namespace QelSim
