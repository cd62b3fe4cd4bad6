#include "transports/serial/SerialPortList.h"

#include <libudev.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace Qel {

namespace {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
using Udev = std::unique_ptr<udev, UdevDeleter>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, UdevDeleter>;
using UdevDevice = std::unique_ptr<udev_device, UdevDeleter>;

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// serial_core gives every UART it registers a `type` attribute; 0 is
// PORT_UNKNOWN, a slot the kernel reserved (ttyS0..ttyS31 on most PCs)
// with no chip behind it. Opening such a port fails or hangs, so it is not
// worth a probe.
bool IsPhantomUart(udev_device* device) {
    const char* type = udev_device_get_sysattr_value(device, "type");
    if (type == nullptr) return false;
    std::string text(type);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text == "0";
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (IsDigit(a[i]) && IsDigit(b[j])) {
            // Compare the numbers' values without converting them, so that
            // runs of any length work: skip leading zeros, then the longer
            // run is larger, then the first differing digit decides.
            std::size_t a_end = i;
            std::size_t b_end = j;
            while (a_end < a.size() && IsDigit(a[a_end])) ++a_end;
            while (b_end < b.size() && IsDigit(b[b_end])) ++b_end;
            std::size_t a_start = i;
            std::size_t b_start = j;
            while (a_start + 1 < a_end && a[a_start] == '0') ++a_start;
            while (b_start + 1 < b_end && b[b_start] == '0') ++b_start;
            const std::size_t a_len = a_end - a_start;
            const std::size_t b_len = b_end - b_start;
            if (a_len != b_len) return a_len < b_len;
            const int order = a.compare(a_start, a_len, b, b_start, b_len);
            if (order != 0) return order < 0;
            // Equal values: fewer leading zeros first, so the order stays total.
            if (a_end - i != b_end - j) return a_end - i < b_end - j;
            i = a_end;
            j = b_end;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

std::vector<std::string> ListSerialPorts() {
    std::vector<std::string> ports;
    Udev context(udev_new());
    if (!context) return ports;
    UdevEnumerate enumerate(udev_enumerate_new(context.get()));
    if (!enumerate) return ports;
    if (udev_enumerate_add_match_subsystem(enumerate.get(), "tty") < 0) return ports;
    if (udev_enumerate_scan_devices(enumerate.get()) < 0) return ports;

    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        const char* syspath = udev_list_entry_get_name(entry);
        if (syspath == nullptr) continue;
        UdevDevice device(udev_device_new_from_syspath(context.get(), syspath));
        if (!device) continue;
        // The parent belongs to the child and is not unreferenced separately.
        if (udev_device_get_parent(device.get()) == nullptr) continue;
        const char* node = udev_device_get_devnode(device.get());
        if (node == nullptr || node[0] == '\0') continue;
        if (IsPhantomUart(device.get())) continue;
        ports.emplace_back(node);
    }
    std::sort(ports.begin(), ports.end(), NaturalLess);
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

std::optional<std::string> SerialPortProblem(const std::string& path, const std::vector<std::string>& listed) {
    const auto is_listed = [&listed](const std::string& port) {
        return std::find(listed.begin(), listed.end(), port) != listed.end();
    };
    if (is_listed(path)) return std::nullopt;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::string(std::strerror(errno));
    // The filter matches names, not files: a link to a port is not probed.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        const std::string target(resolved);
        std::free(resolved);
        if (target != path && is_listed(target)) return "it leads to " + target + ": name that port itself";
    }
    if (!S_ISCHR(status.st_mode)) return std::string("it is not a terminal");
    return std::string("it is not one of this host's serial ports");
}

std::vector<std::string> FilterSerialPorts(const std::vector<std::string>& ports,
                                           const std::vector<std::string>& filter) {
    if (filter.empty()) return ports;
    std::vector<std::string> kept;
    for (const std::string& port : ports) {
        if (std::find(filter.begin(), filter.end(), port) != filter.end()) kept.push_back(port);
    }
    return kept;
}

}  // namespace Qel
