// A umockdev test bed for the libusb realisation of the access layer: USB
// devices that exist only in this process, described by their descriptor
// tables, whose usbfs node answers the requests that opening, claiming and
// reading descriptors make (control transfers are answered at once). Bulk
// and interrupt transfers are not served: the emulated Qel device of the
// simulator does that.
//
// Threads: umockdev runs the node's handler on its own worker thread; the
// counters it keeps are guarded by mutex_. Destroy the libusb side first,
// then the bed (the handler is detached before its state goes).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/usb/DescriptorBytes.h"

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace QelTest {

struct BedDevice {
    std::string name;  // sysfs name below the root hub, e.g. "1-1"
    int devnum = 2;
    int speed = 5000;
    Bytes device_descriptor;
    Bytes configuration;                                                 // the active one
    std::map<std::pair<std::uint8_t, std::uint8_t>, Bytes> descriptors;  // served on request, before the two above
    std::set<int> kernel_held;                                           // interfaces a kernel driver has
};

class UmockdevBed {
public:
    UmockdevBed();
    ~UmockdevBed();
    UmockdevBed(const UmockdevBed&) = delete;
    UmockdevBed& operator=(const UmockdevBed&) = delete;

    // Adds a device below the bed's root hub and serves its node.
    void Add(const BedDevice& device);

    // Interfaces the program asked to claim (also those refused).
    std::vector<int> Claimed(int devnum) const;
    int ControlRequests() const;
    // Every usbfs request the device's node got: none means never opened.
    int Requests(int devnum) const;
    // Requests to disconnect a kernel driver from an interface.
    int DetachRequests() const;

    struct Node;  // one served device node (public for the C handler)

private:
    UMockdevTestbed* bed_;
    std::vector<Node*> nodes_;
    mutable std::mutex mutex_;
    // Held by the worker around each ioctl it serves, and taken once by the
    // destructor after every handler is detached: the worker's last touch of
    // a node then visibly comes before the node is freed (the test bed's own
    // hand-over runs in a library ThreadSanitizer cannot see into).
    std::mutex serving_mutex_;
    friend struct Node;
};

}  // namespace QelTest
