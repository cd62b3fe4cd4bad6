/*
 * Builds raw USB descriptor bytes for the emulated devices and answers standard device requests
 * from a DescriptorSet. Each builder writes a descriptor as length, type and then its fields, and
 * appends 16-bit fields little-endian through Put16. ConfigurationDescriptor builds its body first
 * so that the header's total length can cover it. DescriptorSet::Standard picks stored bytes or a
 * builder by the request's descriptor type and index, and returns nothing for requests it leaves
 * to the caller.
 */
#include "sim/usb/UsbDescriptors.h"

#include <cerrno>

namespace QelSim {

namespace {

// Writes the low byte first, so 0x0300 appends 0x00 and then 0x03.
void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// Standard request codes, compared against setup.request in DescriptorSet::Standard.
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;

}  // namespace

// Writes the fixed 18-byte layout. Subclass and protocol are always zero, and the last byte
// announces one configuration.
std::vector<std::uint8_t> DeviceDescriptor(const DeviceDescriptorFields& f) {
    std::vector<std::uint8_t> d{18, 1};
    Put16(d, f.bcd_usb);
    d.insert(d.end(), {f.device_class, 0, 0, f.max_packet0});
    Put16(d, f.vendor);
    Put16(d, f.product);
    Put16(d, f.bcd_device);
    d.insert(d.end(), {f.manufacturer_index, f.product_index, f.serial_index, 1});
    return d;
}

std::vector<std::uint8_t> ConfigurationDescriptor(const std::vector<InterfaceDescriptor>& interfaces,
                                                  std::uint8_t max_power_units) {
    // The interfaces and endpoints are collected apart from the header, because the header's total
    // length must include them.
    std::vector<std::uint8_t> body;
    std::uint8_t interface_count = 0;
    for (const InterfaceDescriptor& i : interfaces) {
        // Only alternate-0 entries are counted, so one interface listed with settings 0 and 1
        // counts as one interface.
        if (i.alternate == 0) ++interface_count;
        body.insert(body.end(), {9, 4, i.number, i.alternate, static_cast<std::uint8_t>(i.endpoints.size()),
                                 i.interface_class, i.subclass, i.protocol, i.string_index});
        for (const EndpointDescriptor& e : i.endpoints) {
            body.insert(body.end(), {7, 5, e.address, e.attributes});
            Put16(body, e.max_packet);
            body.push_back(e.interval);
            // The companion is written right after its endpoint, inside the same body.
            if (e.companion) {
                body.insert(body.end(), {6, 0x30, e.max_burst, e.companion_attributes});
                Put16(body, e.bytes_per_interval);
            }
        }
    }
    std::vector<std::uint8_t> d{9, 2};
    // Total length is the 9 header bytes plus the body. For the root hub that is 9 + 9 (interface)
    // + 7 (endpoint) + 6 (companion) = 31.
    Put16(d, static_cast<std::uint16_t>(9 + body.size()));
    // Interface count, then configuration value 1, no string index, attributes 0x80 and the
    // caller's power value.
    d.insert(d.end(), {interface_count, 1, 0, 0x80, max_power_units});
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

std::vector<std::uint8_t> StringDescriptor(const std::string& text) {
    // Each ASCII byte becomes two bytes, so "Qel" gives a length of 2 + 6 = 8.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (const char c : text) Put16(d, static_cast<std::uint8_t>(c));
    return d;
}

std::vector<std::uint8_t> LanguagesDescriptor(const std::vector<std::uint16_t>& languages) {
    // The same layout as a text string, with language ids in place of characters; one language
    // gives 4 bytes.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * languages.size()), 3};
    for (const std::uint16_t id : languages) Put16(d, id);
    return d;
}

std::vector<std::uint8_t> SuperSpeedBosDescriptor() {
    std::vector<std::uint8_t> caps;
    // USB 2.0 extension: link power management supported.
    caps.insert(caps.end(), {7, 0x10, 2, 0x02, 0, 0, 0});
    // SuperSpeed: full, high and super speed; exit latencies of a typical device.
    caps.insert(caps.end(), {10, 0x10, 3, 0, 0x0E, 0x00, 1, 0x0A, 0xFF, 0x07});
    // Container id: sixteen bytes that stay the same for every emulated device.
    caps.insert(caps.end(), {20, 0x10, 4, 0});
    for (std::uint8_t i = 0; i < 16; ++i) caps.push_back(static_cast<std::uint8_t>(0xA0 + i));
    std::vector<std::uint8_t> d{5, 0x0F};
    // The total length covers the 5-byte header and every capability; the 3 pushed next is the
    // number of capabilities appended.
    Put16(d, static_cast<std::uint16_t>(5 + caps.size()));
    d.push_back(3);
    d.insert(d.end(), caps.begin(), caps.end());
    return d;
}

std::vector<std::uint8_t> RootHubDescriptors() {
    DeviceDescriptorFields fields;
    fields.bcd_usb = 0x0300;
    fields.device_class = 9;
    fields.max_packet0 = 9;
    fields.vendor = 0x1d6b;  // the Linux Foundation's root-hub ids
    fields.product = 0x0003;
    fields.bcd_device = 0x0600;
    fields.serial_index = 1;
    fields.manufacturer_index = 3;
    std::vector<std::uint8_t> d = DeviceDescriptor(fields);
    InterfaceDescriptor hub;
    hub.interface_class = 9;
    hub.subclass = 0;
    hub.protocol = 0;
    // Fields in declaration order: address 0x81, attributes 3 (interrupt), max packet 4, interval
    // 12, then a companion with burst 0, attributes 0 and 2 bytes per interval.
    hub.endpoints.push_back({0x81, 3, 4, 12, true, 0, 0, 2});
    // A root hub is built with a power value of zero.
    const std::vector<std::uint8_t> c = ConfigurationDescriptor({hub}, 0);
    d.insert(d.end(), c.begin(), c.end());
    return d;
}

std::vector<std::uint8_t> DescriptorSet::Sysfs() const {
    // The device descriptor comes first, with the configuration appended behind it.
    std::vector<std::uint8_t> bytes = device;
    bytes.insert(bytes.end(), configuration.begin(), configuration.end());
    return bytes;
}

std::optional<ControlResult> DescriptorSet::Standard(const SetupPacket& setup) const {
    // Class and vendor requests (a nonzero Kind) are left to the caller.
    if (setup.Kind() != 0) return std::nullopt;
    const unsigned recipient = setup.request_type & 0x1F;
    // GET_STATUS is answered before the recipient is checked, so device, interface and endpoint
    // all get two zero bytes.
    if (setup.request == kGetStatus) return ControlResult{0, {0, 0}};
    if (recipient != 0) return std::nullopt;
    switch (setup.request) {
        case kGetConfiguration:
            return ControlResult{0, {1}};
        case kSetConfiguration:
            // Only configuration values 0 and 1 are accepted; any other value stalls with -EPIPE.
            return ControlResult{setup.value <= 1 ? 0 : -EPIPE, {}};
        case kGetDescriptor:
            break;
        default:
            return ControlResult{-EPIPE, {}};
    }
    // wValue carries the descriptor type in its high byte and the index in its low byte; for
    // example, 0x0302 asks for string 2.
    const std::uint8_t type = static_cast<std::uint8_t>(setup.value >> 8);
    const std::uint8_t index = static_cast<std::uint8_t>(setup.value & 0xFF);
    switch (type) {
        case 1:
            return ControlResult{0, device};
        case 2:
            if (index != 0) return ControlResult{-EPIPE, {}};
            return ControlResult{0, configuration};
        case 3: {
            // Index 0 returns the language list. Other indexes ignore the language id in wIndex,
            // so every language gets the same text.
            if (index == 0) return ControlResult{0, LanguagesDescriptor(languages)};
            const auto found = strings.find(index);
            if (found == strings.end()) return ControlResult{-EPIPE, {}};
            return ControlResult{0, StringDescriptor(found->second)};
        }
        case 0x0F:
            // A set with no BOS bytes stalls the request instead of answering it with an empty
            // descriptor.
            if (bos.empty()) return ControlResult{-EPIPE, {}};
            return ControlResult{0, bos};
        default:
            return ControlResult{-EPIPE, {}};
    }
}

}  // namespace QelSim
