// One emulated USB device on a UsbTestBed: it serves the usbfs requests of
// the device node /dev/bus/usb/BBB/DDD (URB submit, reap, discard, control,
// claim and release, driver queries) and hands endpoint traffic to a
// UsbDeviceModel, which decides what each transfer carries and when it ends.
//
// The node is a pseudo-terminal's slave, so the host's poll works as on a
// real device: it is writable only while a finished URB waits to be reaped
// (output stopped with tcflow otherwise), and unplugging closes the master,
// which the host sees as POLLERR|POLLHUP. Idle hosts therefore sleep.
//
// A host that goes away without closing the node (killed with SIGKILL, even
// in the middle of a request) loses its claims and URBs as a closed node's
// are lost, at the latest when the next host connects or claims, so that the
// device serves the next host (SocketPeers tells each connection's process).
//
// Threads: umockdev calls the handler on its worker thread; a timer thread
// of the emulation runs scheduled model actions; the owner plugs, unplugs
// and destroys from its own thread. One mutex (Lock) guards every field and
// the model's own state: hooks and scheduled actions run with it held.
// Destruction (Detach) stops the timers, then detaches the handler on
// umockdev's worker thread, so no request is half-served when the model
// dies; the model calls Detach first thing in its own destructor.
// Failure: the constructor throws std::runtime_error when the device cannot
// be added; host requests fail with the errno a kernel would give.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim/usb/SocketPeers.h"
#include "sim/usb/UsbDeviceModel.h"
#include "sim/usb/UsbTestBed.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;
typedef struct _GMainContext GMainContext;

namespace QelSim {

struct UsbDeviceRecord {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t bcd_device = 0;
    int speed = 12;  // Mbit/s as sysfs gives it: 12, 480, 5000
    std::string serial;
    std::string manufacturer;
    std::string product_name;
    std::vector<std::uint8_t> descriptors;  // device descriptor then configuration
    std::string kernel_driver;              // driver bound to interface 0 when plugged ("" none)
};

struct UsbCounters {
    std::uint64_t requests = 0;   // usbfs requests of any kind: none means the node was never used
    std::uint64_t submitted = 0;  // URBs accepted, control URBs included
    std::uint64_t reaped = 0;
    std::uint64_t discarded = 0;  // DISCARDURB that cancelled a pending URB
    std::uint64_t controls = 0;   // control transfers (URB or CONTROL ioctl)
    std::uint64_t driver_detaches = 0;
    std::uint64_t driver_attaches = 0;
};

class UsbDeviceEmulation {
public:
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;

    // Plugs the device into `bed` (which must outlive it).
    UsbDeviceEmulation(UsbTestBed& bed, UsbDeviceModel& model, UsbDeviceRecord record);
    ~UsbDeviceEmulation();
    UsbDeviceEmulation(const UsbDeviceEmulation&) = delete;
    UsbDeviceEmulation& operator=(const UsbDeviceEmulation&) = delete;

    // Unplugs if still plugged and stops serving; no hook is called after it.
    void Detach();
    // Pulls the device out: pending URBs end with -ENODEV, the node hangs
    // up, later requests fail with ENODEV and the device leaves sysfs.
    void Unplug();

    const std::string& DevNode() const { return devnode_; }
    const std::string& SysfsPath() const { return sysfs_; }

    std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mutex_); }

    // --- With Lock held ---
    bool PluggedLocked() const { return plugged_; }
    // Ends a pending URB: IN data is copied into its buffer (cut to its
    // length); `actual` is used for OUT URBs. Unknown or ended URBs are ignored.
    void CompleteLocked(std::uint64_t id, int status, std::span<const std::uint8_t> in_data, std::size_t actual = 0);
    bool PendingLocked(std::uint64_t id) const;
    // Runs `action` (with the lock held) on the timer thread after `delay`.
    TimerId ScheduleLocked(Clock::duration delay, std::function<void()> action);
    void CancelTimerLocked(TimerId id);
    // Another process holds the interface: claims answer EBUSY.
    void SetHeldElsewhereLocked(bool held) { held_elsewhere_ = held; }
    const std::string& KernelDriverLocked() const { return kernel_driver_; }
    std::set<unsigned> ClaimedInterfacesLocked() const;
    const UsbCounters& CountersLocked() const { return counters_; }

private:
    struct Urb {
        UrbInfo info;
        UMockdevIoctlClient* client = nullptr;  // identity only: the host connection that sent it
        std::uint64_t client_addr = 0;
        std::shared_ptr<UMockdevIoctlData> urb_data;
        std::shared_ptr<UMockdevIoctlData> buffer;
        bool done = false;
    };

    static int OnIoctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void OnVanished(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static void OnConnected(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    static int ServeWaitingReaper(void* self);
    static int DetachOnWorker(void* self);

    void HandleLocked(UMockdevIoctlClient* client);
    void SubmitLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void ControlUrbLocked(Urb& urb);
    void ControlIoctlLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void DiscardLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void ReapLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool wait);
    bool ReapIntoLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    // Records (and references) a client.
    void NoteClientLocked(UMockdevIoctlClient* client);
    // Lets go of every client but `current` whose host has gone.
    void SweepClientsLocked(UMockdevIoctlClient* current);
    // Ends what a client that closed the node had: URBs, claims, its reap.
    void ClientGoneLocked(UMockdevIoctlClient* client);
    // Every client reference held, for the caller to drop (without the lock).
    std::vector<UMockdevIoctlClient*> TakeClients();
    void FinishLocked(Urb& urb, int status, int actual);
    void UpdatePollLocked();
    void DetachHandler();
    void TimerLoop();

    UsbTestBed& bed_;
    UsbDeviceModel& model_;
    UsbDeviceRecord record_;
    std::string devnode_;
    std::string sysfs_;
    UMockdevIoctlBase* handler_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable timer_cv_;   // wakes the timer thread
    std::condition_variable worker_cv_;  // the worker finished an invoked call
    int master_ = -1;                    // pseudo-terminal master; closed on unplug
    int slave_ = -1;                     // our own slave descriptor, for tcflow
    bool output_on_ = true;
    bool plugged_ = false;
    bool stopping_ = false;  // Detach began: timers stop, nothing new is served
    bool handler_detached_ = false;
    bool held_elsewhere_ = false;
    std::string kernel_driver_;
    std::set<UMockdevIoctlClient*> clients_;           // hosts that used the node, each referenced
    std::map<UMockdevIoctlClient*, int> client_pids_;  // the host process of each connection, 0 unknown
    SocketPeers peers_;
    std::vector<UMockdevIoctlClient*> released_;  // references to drop once the lock is released
    std::map<UMockdevIoctlClient*, std::set<unsigned>> claims_;
    std::map<std::uint64_t, Urb> urbs_;  // pending and finished-but-unreaped, by id
    std::vector<std::uint64_t> ready_;   // finished URBs in completion order
    std::uint64_t next_urb_id_ = 1;
    UMockdevIoctlClient* waiting_reaper_ = nullptr;  // a blocking REAPURB (referenced)
    GMainContext* worker_context_ = nullptr;         // umockdev's worker, learnt from its first call
    int invokes_in_flight_ = 0;
    UsbCounters counters_;
    std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
    std::map<TimerId, Clock::time_point> timer_due_;
    TimerId next_timer_ = 1;
    std::thread timer_thread_;
};

}  // namespace QelSim
