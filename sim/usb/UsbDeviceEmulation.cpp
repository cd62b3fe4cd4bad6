/*
 * Emulates a Linux usbfs device node inside a umockdev test bed and serves a host's usbfs ioctls
 * from a UsbDeviceModel. The constructor registers the device in sysfs, attaches an ioctl handler
 * to the node, and links the node to a pseudo-terminal whose output flow is on exactly while
 * finished URBs wait, so that polling the node tracks reapable work. umockdev's worker calls
 * OnIoctl, which takes mutex_ and dispatches through HandleLocked. URBs go to the model, which
 * ends them at once or later through CompleteLocked, possibly from actions that TimerLoop runs
 * under the same lock. Ended URBs queue in ready_ for reaping, and one blocking reaper can be
 * parked until a URB of its client ends. Detach tears all of this down once: it unplugs, stops the
 * timers, detaches the handler on the worker and releases the clients.
 */
#include "sim/usb/UsbDeviceEmulation.h"

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace QelSim {

namespace {

constexpr unsigned kUrbTypeControl = USBDEVFS_URB_TYPE_CONTROL;
constexpr unsigned kUrbTypeBulk = USBDEVFS_URB_TYPE_BULK;
constexpr unsigned kUrbTypeInterrupt = USBDEVFS_URB_TYPE_INTERRUPT;

// What a current kernel offers; NO_PACKET_SIZE_LIM lets the host hand over
// a large bulk transfer as one URB instead of a chain of 16 KiB pieces.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// When the pointer is null, the result is an empty shared_ptr, which is how callers see a failed
// resolve. The deleter still guards against null.
std::shared_ptr<UMockdevIoctlData> Shared(UMockdevIoctlData* data) {
    return std::shared_ptr<UMockdevIoctlData>(data, [](UMockdevIoctlData* d) {
        if (d != nullptr) g_object_unref(d);
    });
}

// Maps `length` bytes of the host's memory that a pointer at `offset` inside `parent` refers to.
// Any error is dropped and shows only as an empty pointer, which callers answer with EFAULT.
std::shared_ptr<UMockdevIoctlData> Resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (error != nullptr) g_error_free(error);
    return Shared(data);
}

// Completes the host's ioctl with a result of -1 and the given errno.
void Fail(UMockdevIoctlClient* client, int error) {
    umockdev_ioctl_client_complete(client, -1, error);
}
void Succeed(UMockdevIoctlClient* client, long result = 0) {
    umockdev_ioctl_client_complete(client, result, 0);
}

// Lower-case hex, zero-padded to at least `width` digits. Hex(0x1209, 4) gives "1209", and
// Hex(0x0100, 1) gives "100".
std::string Hex(unsigned value, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, value);
    return text;
}

// Each sysfs attribute value is written with a trailing newline.
std::string Line(const std::string& text) {
    return text + "\n";
}

}  // namespace

UsbDeviceEmulation::UsbDeviceEmulation(UsbTestBed& bed, UsbDeviceModel& model, UsbDeviceRecord record)
    : bed_(bed), model_(model), record_(std::move(record)), kernel_driver_(record_.kernel_driver) {
    const auto [port, address] = bed_.NextPort();
    const std::string bus = Hex(static_cast<unsigned>(bed_.BusNumber()), 3);
    const std::string dev = Hex(static_cast<unsigned>(address), 3);
    char bus_dec[16];
    char dev_dec[16];
    // The node name uses three-digit decimal numbers, so bus 1 at address 2 gives
    // /dev/bus/usb/001/002.
    std::snprintf(bus_dec, sizeof bus_dec, "%03d", bed_.BusNumber());
    std::snprintf(dev_dec, sizeof dev_dec, "%03d", address);
    devnode_ = std::string("/dev/bus/usb/") + bus_dec + "/" + dev_dec;

    // The node must be a terminal the emulation can make unwritable, since
    // umockdev's own nodes are regular files that poll always reports ready.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave_name[64];
    // If any step of the pseudo-terminal set-up fails, the master is closed before the throw, so
    // nothing leaks.
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, slave_name, sizeof slave_name) != 0) {
        if (master_ >= 0) close(master_);
        throw std::runtime_error("cannot create the pseudo-terminal of an emulated USB device");
    }
    // Opening /dev/pts/N by name inside the test bed would route the
    // descriptor's ioctls to umockdev; the peer descriptor stays ours.
    slave_ = ioctl(master_, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        close(master_);
        throw std::runtime_error("cannot open the pseudo-terminal peer of an emulated USB device");
    }
    // Called before any host exists, so no lock is needed yet. It aligns the terminal's flow with
    // the empty ready_ queue.
    UpdatePollLocked();

    handler_ = umockdev_ioctl_base_new();
    // All three callbacks receive `this`, which DetachHandler later uses to disconnect them in one
    // call.
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(OnVanished), this);
    g_signal_connect(handler_, "client-connected", G_CALLBACK(OnConnected), this);
    GError* error = nullptr;
    // Where umockdev listens for the hosts of this node.
    peers_.SetPath(bed_.RootDir() + "/ioctl" + devnode_);
    // On failure, the resources acquired so far are released in reverse order before the throw.
    if (!umockdev_testbed_attach_ioctl(bed_.Bed(), devnode_.c_str(), handler_, &error)) {
        const std::string reason = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        g_object_unref(handler_);
        close(slave_);
        close(master_);
        throw std::runtime_error("cannot attach the usbfs handler: " + reason);
    }

    // The sysfs device name is "bus-port", for example "1-3".
    const std::string name = std::to_string(bed_.BusNumber()) + "-" + std::to_string(port);
    // The values are unpadded hex: vendor 0x1209, product 0x0001 and bcd 0x0100 give "1209/1/100".
    const std::string product_property =
        Hex(record_.vendor, 1) + "/" + Hex(record_.product, 1) + "/" + Hex(record_.bcd_device, 1);
    // umockdev takes the sysfs attributes as name/value pairs up to the first nullptr, and then
    // the udev properties up to the second.
    gchar* sysfs = umockdev_testbed_add_device(
        bed_.Bed(), "usb", name.c_str(), bed_.HubPath().c_str(), "busnum",
        Line(std::to_string(bed_.BusNumber())).c_str(), "devnum", Line(std::to_string(address)).c_str(), "speed",
        Line(std::to_string(record_.speed)).c_str(), "bConfigurationValue", "1\n", "bNumConfigurations", "1\n",
        "idVendor", Line(Hex(record_.vendor, 4)).c_str(), "idProduct", Line(Hex(record_.product, 4)).c_str(),
        "bcdDevice", Line(Hex(record_.bcd_device, 4)).c_str(), "serial", Line(record_.serial).c_str(), "manufacturer",
        Line(record_.manufacturer).c_str(), "product", Line(record_.product_name).c_str(), nullptr, "DEVNAME",
        devnode_.c_str(), "DEVTYPE", "usb_device", "BUSNUM", bus_dec, "DEVNUM", dev_dec, "PRODUCT",
        product_property.c_str(), "ID_SERIAL_SHORT", record_.serial.c_str(), nullptr);
    if (sysfs == nullptr) {
        DetachHandler();
        close(slave_);
        close(master_);
        throw std::runtime_error("umockdev could not add the USB device " + name);
    }
    // The path is copied into the std::string before the GLib string is freed.
    sysfs_ = sysfs;
    g_free(sysfs);
    umockdev_testbed_set_attribute_binary(bed_.Bed(), sysfs_.c_str(), "descriptors", record_.descriptors.data(),
                                          static_cast<gint>(record_.descriptors.size()));

    // Any old node in the bed's root is replaced by a link to the pseudo-terminal peer's name.
    // Filesystem errors are ignored.
    const std::filesystem::path node = bed_.RootDir() + devnode_;
    std::error_code ignored;
    std::filesystem::create_directories(node.parent_path(), ignored);
    std::filesystem::remove(node, ignored);
    std::filesystem::create_symlink(slave_name, node, ignored);
    plugged_ = true;
    // The thread is started last, because a throw after this point would destroy a joinable
    // std::thread and end the program.
    timer_thread_ = std::thread([this] { TimerLoop(); });
}

UsbDeviceEmulation::~UsbDeviceEmulation() {
    Detach();
}

// Unplug runs first, so that pending URBs end with ENODEV and the node disappears. A second call
// finds stopping_ already set and returns right after Unplug, which is itself a no-op by then.
void UsbDeviceEmulation::Detach() {
    Unplug();
    GMainContext* worker = nullptr;
    {
        std::unique_lock lock(mutex_);
        if (stopping_) return;
        stopping_ = true;
        // With no timers left and stopping_ set, TimerLoop wakes and leaves its loop.
        timers_.clear();
        timer_due_.clear();
        timer_cv_.notify_all();
        worker = worker_context_;
        // Wait for hand-offs to the worker that are already queued there.
        worker_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return invokes_in_flight_ == 0; });
    }
    // The join happens outside the lock, because TimerLoop needs mutex_ to notice stopping_.
    if (timer_thread_.joinable()) timer_thread_.join();

    // worker_context_ is set only once a host has sent an ioctl, so a device that no host ever
    // used skips the hand-off.
    if (worker != nullptr) {
        // On the worker the handler cannot be in the middle of a request.
        {
            std::lock_guard lock(mutex_);
            // The detach hand-off is counted like a reaper hand-off, so the final wait below also
            // covers it.
            ++invokes_in_flight_;
        }
        // GLib may run the callback immediately when this thread can own the context. The lock is
        // not held here, so DetachOnWorker can take it.
        g_main_context_invoke(worker, DetachOnWorker, this);
        std::unique_lock lock(mutex_);
        const bool done = worker_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return handler_detached_; });
        lock.unlock();
        // A worker that did not run it for ten seconds is stuck; detach here
        // rather than hang the owner.
        if (!done) DetachHandler();
        lock.lock();
        // Waits for DetachOnWorker's own decrement, so the object outlives the callback.
        worker_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return invokes_in_flight_ == 0; });
    } else {
        DetachHandler();
    }

    // Left only when the worker never ran the detach.
    for (UMockdevIoctlClient* client : TakeClients()) g_object_unref(client);
    std::lock_guard lock(mutex_);
    // A host still blocked in REAPURB is aborted, and the reference taken when it was parked is
    // dropped.
    if (waiting_reaper_ != nullptr) {
        umockdev_ioctl_client_abort(waiting_reaper_);
        g_object_unref(waiting_reaper_);
        waiting_reaper_ = nullptr;
    }
    claims_.clear();
    urbs_.clear();
    ready_.clear();
    // This balances the g_main_context_ref_thread_default taken in OnIoctl.
    if (worker_context_ != nullptr) g_main_context_unref(worker_context_);
    worker_context_ = nullptr;
    if (handler_ != nullptr) g_object_unref(handler_);
    handler_ = nullptr;
}

// Runs once on umockdev's worker; G_SOURCE_REMOVE keeps it from being scheduled again.
int UsbDeviceEmulation::DetachOnWorker(void* self) {
    auto* emulation = static_cast<UsbDeviceEmulation*>(self);
    emulation->DetachHandler();
    // The clients are umockdev's worker's objects: let go of them here.
    for (UMockdevIoctlClient* client : emulation->TakeClients()) g_object_unref(client);
    std::lock_guard lock(emulation->mutex_);
    --emulation->invokes_in_flight_;
    emulation->worker_cv_.notify_all();
    return G_SOURCE_REMOVE;
}

// Empties both lists under the lock, so each reference is dropped exactly once, outside the lock,
// by whoever takes them.
std::vector<UMockdevIoctlClient*> UsbDeviceEmulation::TakeClients() {
    std::lock_guard lock(mutex_);
    std::vector<UMockdevIoctlClient*> all(clients_.begin(), clients_.end());
    all.insert(all.end(), released_.begin(), released_.end());
    clients_.clear();
    released_.clear();
    return all;
}

// Only the first call detaches. The flag is checked and set under the lock, but the umockdev calls
// between them run without it.
void UsbDeviceEmulation::DetachHandler() {
    {
        std::lock_guard lock(mutex_);
        if (handler_detached_) return;
    }
    GError* error = nullptr;
    umockdev_testbed_detach_ioctl(bed_.Bed(), devnode_.c_str(), &error);
    if (error != nullptr) g_error_free(error);
    // After this, OnIoctl, OnVanished and OnConnected no longer reach this object.
    g_signal_handlers_disconnect_by_data(handler_, this);
    std::lock_guard lock(mutex_);
    handler_detached_ = true;
    worker_cv_.notify_all();
}

// Only the first call acts; plugged_ turns false before anything else.
void UsbDeviceEmulation::Unplug() {
    {
        std::lock_guard lock(mutex_);
        if (!plugged_) return;
        plugged_ = false;
        // Each unfinished URB is reported to the model as cancelled and then ended with -ENODEV,
        // so the host reaps it as device-gone.
        for (auto& [id, urb] : urbs_) {
            if (urb.done) continue;
            model_.Cancelled(id);
            FinishLocked(urb, -ENODEV, 0);
        }
        // The host sees the hang-up as the device gone and reaps what is left.
        close(slave_);
        close(master_);
        slave_ = master_ = -1;
    }
    // The removal runs outside the lock: the uevent is sent first, then the sysfs device and the
    // node link are removed.
    umockdev_testbed_uevent(bed_.Bed(), sysfs_.c_str(), "remove");
    umockdev_testbed_remove_device(bed_.Bed(), sysfs_.c_str());
    std::error_code ignored;
    std::filesystem::remove(bed_.RootDir() + devnode_, ignored);
}

// --- Serving the host --------------------------------------------------------

int UsbDeviceEmulation::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    // Entry point for every usbfs ioctl. It completes the client itself and returns TRUE to tell
    // umockdev the request was handled.
    auto* emulation = static_cast<UsbDeviceEmulation*>(self);
    std::vector<UMockdevIoctlClient*> released;
    {
        std::lock_guard lock(emulation->mutex_);
        // The first request fixes the worker's main context. Later hand-offs from FinishLocked and
        // Detach are invoked there.
        if (emulation->worker_context_ == nullptr) emulation->worker_context_ = g_main_context_ref_thread_default();
        emulation->NoteClientLocked(client);
        emulation->HandleLocked(client);
        released.swap(emulation->released_);
    }
    // Outside the lock: the last reference may run umockdev's own clean-up.
    for (UMockdevIoctlClient* gone : released) g_object_unref(gone);
    return TRUE;
}

// umockdev reports a client that closed its connection; its state goes as a closed node's would.
void UsbDeviceEmulation::OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* emulation = static_cast<UsbDeviceEmulation*>(self);
    std::vector<UMockdevIoctlClient*> released;
    {
        std::lock_guard lock(emulation->mutex_);
        emulation->ClientGoneLocked(client);
        released.swap(emulation->released_);
    }
    for (UMockdevIoctlClient* gone : released) g_object_unref(gone);
}

void UsbDeviceEmulation::OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* emulation = static_cast<UsbDeviceEmulation*>(self);
    std::vector<UMockdevIoctlClient*> released;
    {
        std::lock_guard lock(emulation->mutex_);
        // umockdev has just accepted the client's connection: the one socket
        // on this node's path that was not there before is the client's.
        emulation->client_pids_[client] = emulation->peers_.NewPeer();
        // Each new connection sweeps out hosts that died without saying so.
        emulation->SweepClientsLocked(client);
        emulation->NoteClientLocked(client);
        released.swap(emulation->released_);
    }
    for (UMockdevIoctlClient* gone : released) g_object_unref(gone);
}

// The reference is taken only on the first insert. It is given back through released_ or
// TakeClients.
void UsbDeviceEmulation::NoteClientLocked(UMockdevIoctlClient* client) {
    // Each known client is referenced, so that its address cannot come back
    // as another client's while it is listed.
    if (clients_.insert(client).second) g_object_ref(client);
}

void UsbDeviceEmulation::SweepClientsLocked(UMockdevIoctlClient* current) {
    // umockdev does not say when a client goes (a host killed with SIGKILL
    // never closes its node); its connection reads as closed once umockdev
    // saw the end, and never does when the host died in the middle of a
    // request, so the host process is looked at too. A dead host's claims,
    // URBs and waiting reap would otherwise lock every later host out: they
    // go as a closed node's would. Done when a host comes and when one
    // claims, not on every request: it reads /proc.
    const pid_t self = getpid();
    for (auto it = clients_.begin(); it != clients_.end();) {
        // The iterator is advanced before ClientGoneLocked can erase `known` from clients_.
        UMockdevIoctlClient* known = *it++;
        if (known == current) continue;
        const auto pid = client_pids_.find(known);
        const bool process_gone = pid != client_pids_.end() && pid->second != self && !ProcessAlive(pid->second);
        if (process_gone || !umockdev_ioctl_client_get_connected(known)) ClientGoneLocked(known);
    }
}

void UsbDeviceEmulation::HandleLocked(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    ++counters_.requests;
    // Once teardown has begun, every request fails with ENODEV, including reaps.
    if (stopping_) return Fail(client, ENODEV);
    const bool reap = request == USBDEVFS_REAPURB || request == USBDEVFS_REAPURBNDELAY;
    // After unplug, only reaps and discards get through, so a host can still collect the URBs that
    // ended with ENODEV.
    if (!plugged_ && !reap && request != USBDEVFS_DISCARDURB) return Fail(client, ENODEV);

    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            const auto caps = Resolve(arg, 0, sizeof(std::uint32_t));
            if (!caps) return Fail(client, EFAULT);
            std::memcpy(caps->data, &kCapabilities, sizeof kCapabilities);
            return Succeed(client);
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            const auto number = Resolve(arg, 0, sizeof(unsigned));
            if (!number) return Fail(client, EFAULT);
            unsigned interface = 0;
            std::memcpy(&interface, number->data, sizeof interface);
            if (request == USBDEVFS_RELEASEINTERFACE) {
                // Releasing an interface this client never claimed fails with EINVAL. The lookup
                // leaves an empty entry for the client.
                if (claims_[client].erase(interface) == 0) return Fail(client, EINVAL);
                return Succeed(client);
            }
            // Dead hosts are swept before the check, so their claims cannot block this one.
            SweepClientsLocked(client);
            // A bound kernel driver only holds interface 0; held_elsewhere_ blocks every
            // interface.
            if (held_elsewhere_ || (!kernel_driver_.empty() && interface == 0)) return Fail(client, EBUSY);
            for (const auto& [other, interfaces] : claims_) {
                if (other != client && interfaces.count(interface) != 0) return Fail(client, EBUSY);
            }
            // Claiming an interface the client already holds succeeds again without any change.
            claims_[client].insert(interface);
            return Succeed(client);
        }
        case USBDEVFS_DISCONNECT_CLAIM: {
            const auto data = Resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
            if (!data) return Fail(client, EFAULT);
            const auto* claim = reinterpret_cast<const usbdevfs_disconnect_claim*>(data->data);
            if (held_elsewhere_) return Fail(client, EBUSY);
            SweepClientsLocked(client);
            // Another client's claim is the usbfs driver on that interface, which
            // libusb always names as the one driver not to disconnect.
            for (const auto& [other, interfaces] : claims_) {
                if (other != client && interfaces.count(claim->interface) != 0) return Fail(client, EBUSY);
            }
            // With IF_DRIVER the named driver must be the bound one, and with EXCEPT_DRIVER it
            // must not be. Otherwise the driver is dropped, counted, and the interface claimed.
            if (!kernel_driver_.empty() && claim->interface == 0) {
                // The compare is bounded by the fixed driver-name array, which need not be
                // terminated.
                const bool named = std::strncmp(claim->driver, kernel_driver_.c_str(), sizeof claim->driver) == 0;
                const bool only_if = (claim->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) != 0;
                const bool except = (claim->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) != 0;
                if ((only_if && !named) || (except && named)) return Fail(client, EBUSY);
                kernel_driver_.clear();
                ++counters_.driver_detaches;
            }
            claims_[client].insert(claim->interface);
            return Succeed(client);
        }
        case USBDEVFS_GETDRIVER: {
            const auto data = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
            if (!data) return Fail(client, EFAULT);
            auto* driver = reinterpret_cast<usbdevfs_getdriver*>(data->data);
            std::string name;
            bool claimed_by_other = false;
            for (const auto& [other, interfaces] : claims_) {
                if (other != client && interfaces.count(driver->interface) != 0) claimed_by_other = true;
            }
            // A claim by another client or by another holder reads as "usbfs". Interface 0
            // otherwise reports the kernel driver, and an empty name means ENODATA.
            if (held_elsewhere_ || claimed_by_other)
                name = "usbfs";
            else if (driver->interface == 0)
                name = kernel_driver_;
            if (name.empty()) return Fail(client, ENODATA);
            // snprintf truncates the name to the host's array and always terminates it.
            std::snprintf(driver->driver, sizeof driver->driver, "%s", name.c_str());
            return Succeed(client);
        }
        case USBDEVFS_IOCTL: {
            const auto data = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
            if (!data) return Fail(client, EFAULT);
            const auto* command = reinterpret_cast<const usbdevfs_ioctl*>(data->data);
            // Detaching works only for interface 0 while a kernel driver is bound; otherwise it
            // fails with ENODATA.
            if (command->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (kernel_driver_.empty() || command->ifno != 0) return Fail(client, ENODATA);
                kernel_driver_.clear();
                ++counters_.driver_detaches;
                return Succeed(client);
            }
            // Connecting restores record_'s driver when none is bound. It also succeeds when there
            // is nothing to attach.
            if (command->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                if (command->ifno == 0 && kernel_driver_.empty() && !record_.kernel_driver.empty()) {
                    kernel_driver_ = record_.kernel_driver;
                    ++counters_.driver_attaches;
                }
                return Succeed(client);
            }
            return Fail(client, ENODATA);
        }
        case USBDEVFS_SETINTERFACE: {
            const auto data = Resolve(arg, 0, sizeof(usbdevfs_setinterface));
            if (!data) return Fail(client, EFAULT);
            const auto* setting = reinterpret_cast<const usbdevfs_setinterface*>(data->data);
            // The model's nonzero result is handed to Fail unchanged, as the ioctl's errno.
            const int result = model_.SetInterface(setting->interface, setting->altsetting);
            return result == 0 ? Succeed(client) : Fail(client, result);
        }
        // These requests are accepted without changing any state.
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_RESET:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
            return Succeed(client);
        case USBDEVFS_CONTROL:
            return ControlIoctlLocked(client, arg);
        case USBDEVFS_SUBMITURB:
            return SubmitLocked(client, arg);
        case USBDEVFS_DISCARDURB:
            return DiscardLocked(client, arg);
        case USBDEVFS_REAPURB:
            return ReapLocked(client, arg, true);
        case USBDEVFS_REAPURBNDELAY:
            return ReapLocked(client, arg, false);
        default:
            return Fail(client, ENOTTY);
    }
}

void UsbDeviceEmulation::SubmitLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    auto urb_data = Resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb_data) return Fail(client, EFAULT);
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    // A negative length is refused before anything is resolved; a length of zero leaves the buffer
    // empty.
    if (raw->buffer_length < 0) return Fail(client, EINVAL);
    std::shared_ptr<UMockdevIoctlData> buffer;
    if (raw->buffer_length > 0) {
        // The data buffer is reached through the pointer stored at the `buffer` field inside the
        // host's URB.
        buffer = Resolve(urb_data.get(), offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(raw->buffer_length));
        if (!buffer) return Fail(client, EFAULT);
    }
    const unsigned type = raw->type;
    // Isochronous and any other types are refused with EINVAL.
    if (type != kUrbTypeControl && type != kUrbTypeBulk && type != kUrbTypeInterrupt) return Fail(client, EINVAL);
    // A control URB must hold at least the 8-byte setup packet.
    if (type == kUrbTypeControl && raw->buffer_length < 8) return Fail(client, EINVAL);
    raw->status = 0;
    raw->actual_length = 0;

    // Ids only grow and are never reused, so a late CompleteLocked for an ended URB cannot hit a
    // newer one.
    const std::uint64_t id = next_urb_id_++;
    Urb& urb = urbs_[id];
    urb.info =
        UrbInfo{id, raw->endpoint, static_cast<std::uint8_t>(type), static_cast<std::size_t>(raw->buffer_length)};
    urb.client = client;
    // The host-side address of the URB; DiscardLocked matches on it.
    urb.client_addr = urb_data->client_addr;
    urb.urb_data = std::move(urb_data);
    urb.buffer = std::move(buffer);
    if (type == kUrbTypeControl) {
        ++counters_.submitted;
        // The submit succeeds first, and the control URB then ends at once, ready for the next
        // reap.
        Succeed(client);
        return ControlUrbLocked(urb);
    }
    std::span<const std::uint8_t> out;
    // Only OUT URBs pass data to the model; IN URBs get an empty span.
    if (!urb.info.IsIn() && urb.buffer) out = std::span(urb.buffer->data, urb.info.length);
    // The model may end the URB at once; the host reaps it after this returns.
    if (!model_.Submit(urb.info, out)) {
        // A refused URB is forgotten before it was ever counted, and the host sees ENOENT.
        urbs_.erase(id);
        return Fail(client, ENOENT);  // no such endpoint in the current setting
    }
    ++counters_.submitted;
    Succeed(client);
}

void UsbDeviceEmulation::ControlUrbLocked(Urb& urb) {
    ++counters_.controls;
    const std::uint8_t* bytes = urb.buffer->data;
    // The setup packet's 16-bit fields are little-endian.
    SetupPacket setup{bytes[0], bytes[1], static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8),
                      static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
                      static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8)};
    // The data stage is capped by the buffer after the setup: wLength 255 with a buffer of 8 + 64
    // bytes gives 64.
    const std::size_t room = std::min<std::size_t>(setup.length, urb.info.length - 8);
    std::span<const std::uint8_t> out;
    if (!setup.IsIn()) out = std::span(bytes + 8, room);
    ControlResult result = model_.Control(setup, out);
    // IN reports the bytes actually answered, up to `room`; OUT reports the whole data stage as
    // sent.
    std::size_t actual = setup.IsIn() ? std::min(room, result.data.size()) : room;
    if (setup.IsIn()) std::copy_n(result.data.begin(), actual, urb.buffer->data + 8);
    // On failure the URB ends with no length, whatever was copied into the buffer.
    if (result.status != 0) actual = 0;
    FinishLocked(urb, result.status, static_cast<int>(actual));
}

// The synchronous USBDEVFS_CONTROL path: the answer goes straight back as the ioctl's result,
// without a URB.
void UsbDeviceEmulation::ControlIoctlLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    const auto data = Resolve(arg, 0, sizeof(usbdevfs_ctrltransfer));
    if (!data) return Fail(client, EFAULT);
    const auto* transfer = reinterpret_cast<const usbdevfs_ctrltransfer*>(data->data);
    const SetupPacket setup{transfer->bRequestType, transfer->bRequest, transfer->wValue, transfer->wIndex,
                            transfer->wLength};
    std::shared_ptr<UMockdevIoctlData> buffer;
    if (setup.length > 0) {
        // The data pointer sits at the `data` field inside the host's transfer struct.
        buffer = Resolve(data.get(), offsetof(usbdevfs_ctrltransfer, data), setup.length);
        if (!buffer) return Fail(client, EFAULT);
    }
    ++counters_.controls;
    std::span<const std::uint8_t> out;
    if (!setup.IsIn() && buffer) out = std::span(buffer->data, setup.length);
    const ControlResult result = model_.Control(setup, out);
    // Model statuses are negative errnos, so they are negated to become the ioctl's errno.
    if (result.status != 0) return Fail(client, -result.status);
    // An OUT transfer reports wLength bytes written.
    if (!setup.IsIn()) return Succeed(client, setup.length);
    const std::size_t actual = std::min<std::size_t>(setup.length, result.data.size());
    if (actual > 0) std::copy_n(result.data.begin(), actual, buffer->data);
    Succeed(client, static_cast<long>(actual));
}

void UsbDeviceEmulation::DiscardLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    std::uint64_t address = 0;
    // Takes the host's URB address from the argument, copying at most 8 bytes of it.
    std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, static_cast<std::size_t>(arg->data_len)));
    for (auto& [id, urb] : urbs_) {
        if (urb.client != client || urb.client_addr != address) continue;
        // A URB that has already ended cannot be cancelled; the host reaps
        // it as it finished (and libusb reads ENOENT here as a failure).
        if (urb.done) break;
        std::vector<std::uint8_t> data;
        // For an IN URB, the model can hand back bytes that arrived while the cancel was under
        // way. They go into the buffer, capped at the URB's length, and the URB ends with -ENOENT.
        if (urb.info.IsIn()) data = model_.DataBeforeCancel(urb.info);
        model_.Cancelled(id);
        ++counters_.discarded;
        const std::size_t actual = std::min(data.size(), urb.info.length);
        if (actual > 0) std::copy_n(data.begin(), actual, urb.buffer->data);
        FinishLocked(urb, -ENOENT, static_cast<int>(actual));
        return Succeed(client);
    }
    // No matching URB, or an already ended one, gives EINVAL.
    Fail(client, EINVAL);
}

void UsbDeviceEmulation::ReapLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool wait) {
    // A ready URB is handed out even after unplug, before the ENODEV check.
    if (ReapIntoLocked(client, arg)) return;
    if (!plugged_) return Fail(client, ENODEV);
    // A non-blocking reap with nothing ready gets EAGAIN. So does a blocking reap while any client
    // is already parked, because only one reaper can wait.
    if (!wait || waiting_reaper_ != nullptr) return Fail(client, EAGAIN);
    // Answered when a URB of this client ends (ServeWaitingReaper).
    waiting_reaper_ = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
}

bool UsbDeviceEmulation::ReapIntoLocked(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    // Picks this client's oldest ready URB, in the order the URBs finished.
    const auto next =
        std::find_if(ready_.begin(), ready_.end(), [&](std::uint64_t id) { return urbs_.at(id).client == client; });
    if (next == ready_.end()) return false;
    const std::uint64_t id = *next;
    ready_.erase(next);
    // The entry leaves urbs_ here, so an id is reaped at most once.
    Urb urb = std::move(urbs_.at(id));
    urbs_.erase(id);
    // The arg points at the host's `void*`; filling it hands back the URB,
    // whose status, length and buffer go back to the host with it.
    auto slot = Resolve(arg, 0, sizeof(void*));
    if (slot) umockdev_ioctl_data_set_ptr(slot.get(), 0, urb.urb_data.get());
    ++counters_.reaped;
    Succeed(client);
    // When ready_ empties, the node stops reading as writable.
    UpdatePollLocked();
    return true;
}

// Runs on the worker. If this client has nothing ready, the reaper stays parked for the next
// FinishLocked.
int UsbDeviceEmulation::ServeWaitingReaper(void* self) {
    auto* emulation = static_cast<UsbDeviceEmulation*>(self);
    std::lock_guard lock(emulation->mutex_);
    UMockdevIoctlClient* client = emulation->waiting_reaper_;
    if (client != nullptr && !emulation->handler_detached_ &&
        emulation->ReapIntoLocked(client, umockdev_ioctl_client_get_arg(client))) {
        emulation->waiting_reaper_ = nullptr;
        g_object_unref(client);
    }
    // Balances the increment made in FinishLocked before the invoke.
    --emulation->invokes_in_flight_;
    emulation->worker_cv_.notify_all();
    return G_SOURCE_REMOVE;
}

void UsbDeviceEmulation::ClientGoneLocked(UMockdevIoctlClient* client) {
    // The host closed the node: the kernel frees its URBs and claims.
    for (auto it = urbs_.begin(); it != urbs_.end();) {
        if (it->second.client != client) {
            ++it;
            continue;
        }
        // Only unfinished URBs are reported to the model. Ended ones are also dropped from ready_,
        // so they can never be reaped.
        if (!it->second.done) model_.Cancelled(it->first);
        std::erase(ready_, it->first);
        it = urbs_.erase(it);
    }
    claims_.erase(client);
    // A parked reaper's reference is dropped later, outside the lock, by the caller that takes
    // released_.
    if (waiting_reaper_ == client) {
        released_.push_back(waiting_reaper_);
        waiting_reaper_ = nullptr;
    }
    // Only a client that was listed holds the reference NoteClientLocked took, so only such a
    // client is released.
    if (clients_.erase(client) != 0) released_.push_back(client);
    client_pids_.erase(client);
    UpdatePollLocked();
}

void UsbDeviceEmulation::FinishLocked(Urb& urb, int status, int actual) {
    // The first end wins; a later completion, discard or unplug for the same URB is ignored.
    if (urb.done) return;
    urb.done = true;
    auto* raw = reinterpret_cast<usbdevfs_urb*>(urb.urb_data->data);
    raw->status = status;
    raw->actual_length = actual;
    ready_.push_back(urb.info.id);
    UpdatePollLocked();
    // Only a reaper parked by the same client is woken, and only when a worker context exists and
    // teardown has not begun. The invoke is counted for Detach's waits.
    if (waiting_reaper_ == urb.client && worker_context_ != nullptr && !stopping_) {
        ++invokes_in_flight_;
        g_main_context_invoke(worker_context_, ServeWaitingReaper, this);
    }
}

void UsbDeviceEmulation::UpdatePollLocked() {
    // Once the terminal is closed by Unplug, there is no flow left to switch.
    if (slave_ < 0) return;
    const bool on = !ready_.empty();
    // tcflow is called only on a change, with output_on_ remembering the last state set.
    if (on == output_on_) return;
    tcflow(slave_, on ? TCOON : TCOOFF);
    output_on_ = on;
}

// --- For the model -----------------------------------------------------------

void UsbDeviceEmulation::CompleteLocked(std::uint64_t id, int status, std::span<const std::uint8_t> in_data,
                                        std::size_t actual) {
    // Ids that are unknown or already ended are ignored, for example after a discard, an unplug or
    // a client leaving.
    const auto found = urbs_.find(id);
    if (found == urbs_.end() || found->second.done) return;
    Urb& urb = found->second;
    // For an IN URB, the length comes from the data given, capped at the URB's size, and the
    // `actual` argument is ignored. For OUT, `actual` is capped: 1024 reported for a 512-byte URB
    // gives 512.
    if (urb.info.IsIn()) {
        actual = std::min(in_data.size(), urb.info.length);
        if (actual > 0) std::copy_n(in_data.begin(), actual, urb.buffer->data);
    } else {
        actual = std::min(actual, urb.info.length);
    }
    FinishLocked(urb, status, static_cast<int>(actual));
}

bool UsbDeviceEmulation::PendingLocked(std::uint64_t id) const {
    const auto found = urbs_.find(id);
    return found != urbs_.end() && !found->second.done;
}

// The union of every client's claims, counting an interface once however many clients hold it.
std::set<unsigned> UsbDeviceEmulation::ClaimedInterfacesLocked() const {
    std::set<unsigned> all;
    for (const auto& [client, interfaces] : claims_) all.insert(interfaces.begin(), interfaces.end());
    return all;
}

UsbDeviceEmulation::TimerId UsbDeviceEmulation::ScheduleLocked(Clock::duration delay, std::function<void()> action) {
    // An id is handed out even during teardown, but then the action is dropped, so cancelling that
    // id later does nothing.
    const TimerId id = next_timer_++;
    if (stopping_) return id;
    const Clock::time_point due = Clock::now() + delay;
    // Keying timers by due time and then id makes timers due at the same moment fire in scheduling
    // order.
    timers_.emplace(std::make_pair(due, id), std::move(action));
    timer_due_.emplace(id, due);
    // Wakes TimerLoop, which may be waiting for a later deadline than this one.
    timer_cv_.notify_all();
    return id;
}

// An id that is unknown, already fired or already cancelled is ignored.
void UsbDeviceEmulation::CancelTimerLocked(TimerId id) {
    const auto found = timer_due_.find(id);
    if (found == timer_due_.end()) return;
    timers_.erase(std::make_pair(found->second, id));
    timer_due_.erase(found);
}

void UsbDeviceEmulation::TimerLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (timers_.empty()) {
            // The one-second limit lets the loop see stopping_ even without a notify.
            timer_cv_.wait_for(lock, std::chrono::seconds(1));
            continue;
        }
        const auto first = timers_.begin();
        // A copy: the timer may be cancelled, and its node freed, during the wait.
        const Clock::time_point due = first->first.first;
        if (due > Clock::now()) {
            // After waking, the loop starts over, since an earlier timer may have been added or
            // this one cancelled.
            timer_cv_.wait_until(lock, due);
            continue;
        }
        // The action is removed before it runs, so it can schedule or cancel timers itself.
        std::function<void()> action = std::move(first->second);
        timer_due_.erase(first->first.second);
        timers_.erase(first);
        // The action runs with mutex_ held, as the Locked methods it calls expect.
        action();
    }
}

}  // namespace QelSim
