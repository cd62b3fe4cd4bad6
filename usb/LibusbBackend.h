// LibusbBackend: the access layer's USB stack on libusb-1.0.
//
// It owns one libusb context and the one thread that runs its events: every
// asynchronous transfer of every device opened through it ends on that
// thread. The context and thread live until the backend and every device
// opened through it are gone; the last owner stops the thread (woken through
// libusb's own interrupt, so it never waits out a poll period) and joins it.
// A candidate is a device whose vendor:product id is on the allow-list
// (UsbIdList) and whose active configuration has the Qel interface; both are
// read from what libusb keeps without opening the device, and a device that
// is not on the list is never opened. Open claims the candidate
// interface and never detaches a kernel driver: an interface a kernel driver
// holds is skipped.
// Threads: DeviceCount and Open from the owner's thread; an open device's
// Submit and Cancel from any thread. Failures: libusb_error values; a
// context that could not be created lists no devices.
#pragma once

#include <memory>

#include "usb/UsbBackend.h"
#include "usb/UsbIdList.h"

namespace Qel {

class LibusbContext;

class LibusbBackend : public UsbBackend {
public:
    // Allows the ids of UsbIdList::Load.
    LibusbBackend();
    explicit LibusbBackend(UsbIdList allowed);
    ~LibusbBackend() override;

    int DeviceCount() override;
    std::unique_ptr<UsbDeviceIo> Open(int index, int& error) override;

    // Whether the libusb context exists (false: libusb_init failed).
    bool IsUsable() const;

private:
    std::shared_ptr<LibusbContext> context_;
    UsbIdList allowed_;
};

}  // namespace Qel
