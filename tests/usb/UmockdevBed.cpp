/*
 * Emulates USB devices in a umockdev test bed so the libusb code under test can open and query
 * them. The constructor registers a root hub. Add registers one device's sysfs record and attaches
 * a Node whose handler answers that device's usbfs ioctls. Node serves GET_DESCRIPTOR control
 * transfers from the device's tables, queues each submitted URB until it is reaped, and refuses
 * driver detaches. Its counters are guarded by the bed's mutex_ so the test thread can read them
 * through Claimed, Requests, ControlRequests and DetachRequests while the handler runs.
 */
#include "tests/usb/UmockdevBed.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

namespace QelTest {

namespace {

// Writes two lower-case digits per byte, high nibble first, for the record's "H: descriptors="
// line; for example {0x12, 0xAB} gives "12ab", and an empty table gives an empty string.
std::string Hex(const Bytes& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// Compared with byte 1 of the setup packet, the bRequest field.
constexpr std::uint8_t kGetDescriptor = 0x06;

}  // namespace

// One per added device, owned through the bed's nodes_ and freed only in the destructor; its
// address is the user data of the "handle-ioctl" signal, so it must outlive the attached handler.
struct UmockdevBed::Node {
    UmockdevBed* bed = nullptr;
    BedDevice device;
    UMockdevIoctlBase* handler = nullptr;
    std::string path;
    // Submitted URBs in submission order, each holding one reference that is dropped when it is
    // reaped or when the bed is destroyed.
    std::deque<UMockdevIoctlData*> reapable;  // worker thread only
    // Every interface number a claim asked for, in order, with duplicates and refused claims kept;
    // releases never remove entries.
    std::vector<int> claimed;                 // guarded by bed->mutex_
    int control_requests = 0;                 // guarded by bed->mutex_
    int detach_requests = 0;                  // guarded by bed->mutex_
    // Counts every ioctl, including those answered with ENOTTY.
    int requests = 0;                         // guarded by bed->mutex_

    // Holds serving_mutex_ for the whole request so the destructor can wait out a request in
    // progress; Handle returns true on every path, so each ioctl on the node is answered here.
    static gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        Node* node = static_cast<Node*>(self);
        std::lock_guard serving(node->bed->serving_mutex_);
        return node->Handle(client) ? TRUE : FALSE;
    }

    bool Handle(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        {
            // Counted before the switch so that unknown requests are counted too.
            std::lock_guard lock(bed->mutex_);
            ++requests;
        }
        switch (request) {
            case USBDEVFS_GETDRIVER: {
                UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
                auto* get = reinterpret_cast<usbdevfs_getdriver*>(data->data);
                // An interface listed in kernel_held reports a driver name; any other fails with
                // ENODATA, the answer usbfs gives when no driver is bound.
                const bool held = device.kernel_held.count(static_cast<int>(get->interface)) != 0;
                if (held) {
                    std::snprintf(get->driver, sizeof get->driver, "qel_kernel_driver");
                }
                umockdev_ioctl_client_complete(client, held ? 0 : -1, held ? 0 : ENODATA);
                g_object_unref(data);
                return true;
            }
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE: {
                // Only the interface number is needed, so the resolved data is released at once.
                UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned int), nullptr);
                const int interface = static_cast<int>(*reinterpret_cast<unsigned int*>(data->data));
                g_object_unref(data);
                if (request == USBDEVFS_CLAIMINTERFACE) {
                    {
                        // Recorded before the kernel_held check so that refused claims still show
                        // in Claimed().
                        std::lock_guard lock(bed->mutex_);
                        claimed.push_back(interface);
                    }
                    if (device.kernel_held.count(interface) != 0) {
                        umockdev_ioctl_client_complete(client, -1, EBUSY);  // as the kernel answers
                        return true;
                    }
                }
                // Releases always succeed, and claims succeed unless a kernel driver holds the
                // interface.
                umockdev_ioctl_client_complete(client, 0, 0);
                return true;
            }
            case USBDEVFS_SUBMITURB:
                return Submit(client, arg);
            case USBDEVFS_REAPURB:
            case USBDEVFS_REAPURBNDELAY:
                // Blocking and non-blocking reaps are answered alike: an empty queue gives EAGAIN
                // rather than waiting.
                if (reapable.empty()) {
                    umockdev_ioctl_client_complete(client, -1, EAGAIN);
                    return true;
                }
                {
                    // The argument points at the caller's URB pointer, which
                    // receives the address of the URB submitted earlier.
                    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
                    umockdev_ioctl_data_set_ptr(slot, 0, reapable.front());
                    g_object_unref(slot);
                }
                // Drops the queue's reference once the caller has the URB's address.
                g_object_unref(reapable.front());
                reapable.pop_front();
                umockdev_ioctl_client_complete(client, 0, 0);
                return true;
            case USBDEVFS_IOCTL:  // carries the request to disconnect a kernel driver
            case USBDEVFS_DISCONNECT_CLAIM: {
                // Both forms are counted for DetachRequests and then refused with EPERM, so an
                // interface in kernel_held stays held.
                std::lock_guard lock(bed->mutex_);
                ++detach_requests;
            }
                umockdev_ioctl_client_complete(client, -1, EPERM);
                return true;
            case USBDEVFS_DISCARDURB:
                // Submit completes each URB at once, so there is never a pending one to discard.
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return true;
            case USBDEVFS_RESET:
            case USBDEVFS_SETINTERFACE:
                umockdev_ioctl_client_complete(client, 0, 0);
                return true;
            default:
                umockdev_ioctl_client_complete(client, -1, ENOTTY);
                return true;
        }
    }

    // Control transfers are answered at once; nothing else is served here.
    bool Submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
        // A URB that is not a control transfer, or whose buffer cannot hold the 8-byte setup
        // packet, is refused with EINVAL and is not queued.
        if (urb->type != USBDEVFS_URB_TYPE_CONTROL || urb->buffer_length < 8) {
            g_object_unref(urb_data);
            umockdev_ioctl_client_complete(client, -1, EINVAL);
            return true;
        }
        // The data stage follows the setup packet in the same buffer, so buffer_length covers
        // both.
        UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(urb_data, offsetof(usbdevfs_urb, buffer),
                                                                static_cast<gsize>(urb->buffer_length), nullptr);
        std::uint8_t* bytes = buffer->data;
        // Setup packet fields: wValue's high byte is the descriptor type and its low byte the
        // index, and wLength is little-endian in bytes 6 and 7; for example {0x09, 0x00} there
        // gives 9.
        const std::uint8_t type = bytes[3];
        const std::uint8_t index = bytes[2];
        const int wanted = bytes[6] | (bytes[7] << 8);
        {
            std::lock_guard lock(bed->mutex_);
            ++control_requests;
        }
        // A stall is the default outcome, so any request not matched below, including a
        // GET_DESCRIPTOR for an unknown descriptor, completes with -EPIPE and no data.
        urb->status = -EPIPE;
        urb->actual_length = 0;
        // Only a standard, device-to-host GET_DESCRIPTOR is answered.
        if (bytes[0] == 0x80 && bytes[1] == kGetDescriptor) {
            const Bytes* table = nullptr;
            // An entry in descriptors wins; only when there is none does index 0 of type 1 or 2
            // fall back to the device descriptor or the active configuration.
            if (auto found = device.descriptors.find({type, index}); found != device.descriptors.end()) {
                table = &found->second;
            } else if (type == 0x01 && index == 0) {
                table = &device.device_descriptor;
            } else if (type == 0x02 && index == 0) {
                table = &device.configuration;
            }
            if (table != nullptr) {
                // Copies the smallest of what was asked, what the table holds and the room after
                // the setup bytes; for example, wLength 9 against a 25-byte configuration copies 9
                // bytes.
                const int n = std::min({wanted, static_cast<int>(table->size()), urb->buffer_length - 8});
                std::memcpy(bytes + 8, table->data(), static_cast<std::size_t>(n));
                urb->status = 0;
                urb->actual_length = n;
            }
        }
        g_object_unref(buffer);
        // The ioctl itself succeeds even on a stall: the caller learns the outcome from the URB's
        // status and actual_length once it reaps this URB.
        reapable.push_back(urb_data);
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
    }
};

// The root hub record (bus 1, device 1) must exist before Add places devices below its sysfs path;
// failing to add it throws.
UmockdevBed::UmockdevBed() : bed_(umockdev_testbed_new()) {
    const Bytes hub_device = {18, 1, 0x00, 0x03, 9, 0, 3, 9, 0x6b, 0x1d, 0x03, 0x00, 0x00, 0x06, 3, 2, 1, 1};
    const Bytes hub_config = {9, 2, 25, 0, 1, 1, 0, 0xE0, 0, 9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 4, 0, 12};
    // The descriptors attribute holds the device descriptor followed directly by the
    // configuration.
    Bytes hub = hub_device;
    hub.insert(hub.end(), hub_config.begin(), hub_config.end());
    // umockdev record lines: P gives the sysfs path, N the device node, E a udev property, A a
    // sysfs attribute and H a hex-encoded binary attribute.
    const std::string record =
        "P: /devices/pci0000:00/0000:00:14.0/usb1\n"
        "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=001\n"
        "A: busnum=1\nA: devnum=1\nA: speed=5000\nA: devpath=0\nA: bConfigurationValue=1\n"
        "H: descriptors=" +
        Hex(hub) + "\n";
    if (!umockdev_testbed_add_from_string(bed_, record.c_str(), nullptr)) {
        throw std::runtime_error("test bed: root hub not added");
    }
}

UmockdevBed::~UmockdevBed() {
    // Every handler is detached first so that no new ioctl can reach a node that is about to be
    // freed.
    for (Node* node : nodes_) {
        umockdev_testbed_detach_ioctl(bed_, node->path.c_str(), nullptr);
    }
    { std::lock_guard serving(serving_mutex_); }
    // Frees each handler, the URB references left unreaped and the node, and only then the test
    // bed.
    for (Node* node : nodes_) {
        g_object_unref(node->handler);
        for (UMockdevIoctlData* urb : node->reapable) {
            g_object_unref(urb);
        }
        delete node;
    }
    g_object_unref(bed_);
}

// The Node's handler is attached at the device node path before the sysfs record is added; devnum
// is zero-padded to three digits, so 2 gives /dev/bus/usb/001/002.
void UmockdevBed::Add(const BedDevice& device) {
    auto* node = new Node;
    node->bed = this;
    node->device = device;
    char path[64];
    std::snprintf(path, sizeof path, "/dev/bus/usb/001/%03d", device.devnum);
    node->path = path;
    node->handler = umockdev_ioctl_base_new();
    g_signal_connect(node->handler, "handle-ioctl", G_CALLBACK(&Node::HandleIoctl), node);
    // On failure the node is not yet in nodes_, so it is freed here.
    if (!umockdev_testbed_attach_ioctl(bed_, path, node->handler, nullptr)) {
        g_object_unref(node->handler);
        delete node;
        throw std::runtime_error("test bed: ioctl handler not attached");
    }
    // From here the destructor owns the node, even if adding the record below throws.
    nodes_.push_back(node);
    Bytes descriptors = device.device_descriptor;
    descriptors.insert(descriptors.end(), device.configuration.begin(), device.configuration.end());
    char numbers[128];
    std::snprintf(numbers, sizeof numbers, "E: BUSNUM=001\nE: DEVNUM=%03d\nA: busnum=1\nA: devnum=%d\n", device.devnum,
                  device.devnum);
    // path + 17 skips "/dev/bus/usb/001/", leaving "002" for devnum 2. devpath is the name after
    // its first '-', so "1-2.3" gives "2.3"; a name without '-' is used whole, because npos + 1
    // wraps to 0.
    const std::string record = "P: /devices/pci0000:00/0000:00:14.0/usb1/" + device.name + "\n" + "N: bus/usb/001/" +
                               std::string(path + 17) + "\n" +
                               "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DEVNAME=" + path + "\n" + numbers +
                               "A: speed=" + std::to_string(device.speed) + "\n" +
                               "A: devpath=" + device.name.substr(device.name.find('-') + 1) + "\n" +
                               "A: bConfigurationValue=1\n" + "H: descriptors=" + Hex(descriptors) + "\n";
    if (!umockdev_testbed_add_from_string(bed_, record.c_str(), nullptr)) {
        throw std::runtime_error("test bed: device not added");
    }
}

// Returns a copy for the first node with that devnum, or an empty list when none has it.
std::vector<int> UmockdevBed::Claimed(int devnum) const {
    std::lock_guard lock(mutex_);
    for (const Node* node : nodes_) {
        if (node->device.devnum == devnum) {
            return node->claimed;
        }
    }
    return {};
}

// Summed over every added device.
int UmockdevBed::DetachRequests() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const Node* node : nodes_) {
        total += node->detach_requests;
    }
    return total;
}

// 0 both for a devnum never added and for a device never opened.
int UmockdevBed::Requests(int devnum) const {
    std::lock_guard lock(mutex_);
    for (const Node* node : nodes_) {
        if (node->device.devnum == devnum) {
            return node->requests;
        }
    }
    return 0;
}

// Summed over every device; URBs refused before parsing (not control, or shorter than 8 bytes) are
// not counted.
int UmockdevBed::ControlRequests() const {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const Node* node : nodes_) {
        total += node->control_requests;
    }
    return total;
}

}  // namespace QelTest
