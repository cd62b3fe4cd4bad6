// An umockdev test bed with one USB bus (root hub usb1) on which emulated
// devices are plugged. Programs that talk to its devices must run with
// umockdev's preload library and see the bed's environment (UMOCKDEV_DIR,
// which the constructor sets in this process, so children inherit it). The
// process that builds a bed must itself run with the preload: umockdev checks
// sysfs paths as the preloaded program sees them.
//
// The bed also keeps a file of SuperSpeed USB ids that the programs it serves
// are to recognise as Qel Systems, and names it in QEL_SUPERSPEED_IDS_FILE
// (set here like UMOCKDEV_DIR): the product compiles in no id of a simulated
// system, which is added the way an administrator adds one.
//
// Threads: construct, plug and destroy from one owning thread; the device
// emulations serve the host from umockdev's worker thread. Destroy every
// emulation before the bed. Failure: the constructor throws std::runtime_error
// when umockdev cannot build the bed (nothing is left behind).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace QelSim {

class UsbTestBed {
public:
    UsbTestBed();
    ~UsbTestBed();
    UsbTestBed(const UsbTestBed&) = delete;
    UsbTestBed& operator=(const UsbTestBed&) = delete;

    UMockdevTestbed* Bed() const { return bed_; }
    std::string RootDir() const { return root_; }
    // Sysfs path of the root hub, the parent of every plugged device.
    const std::string& HubPath() const { return hub_path_; }
    int BusNumber() const { return 1; }
    // The next free port (1, 2, ...) and device address (2, 3, ...).
    std::pair<int, int> NextPort();
    // The next free serial port number (ttyUSB0, ttyUSB1, ...).
    int NextTtyNumber();
    // Adds "vvvv:pppp" to the bed's file of recognised SuperSpeed ids.
    void RecogniseSuperSpeedId(std::uint16_t vendor, std::uint16_t product);
    const std::string& IdsFile() const { return ids_file_; }

private:
    UMockdevTestbed* bed_ = nullptr;
    std::string root_;
    std::string hub_path_;
    std::string ids_file_;
    std::mutex mutex_;
    int next_port_ = 1;  // guarded by mutex_
    int next_tty_ = 0;   // guarded by mutex_
};

}  // namespace QelSim
