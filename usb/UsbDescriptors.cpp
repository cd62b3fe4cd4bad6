/*
 * Turns the raw descriptor bytes a device returned into the value types of the header, and answers
 * questions about them. The configuration and BOS parsers first check the header and its declared
 * total length and cut the input to that length. They then step a DescriptorWalk over the rest,
 * dispatching on each descriptor's type byte, and any malformed entry fails the whole parse. Small
 * helpers read little-endian fields, pick a string language, extract UTF-16 text, size packets and
 * pick out interfaces that carry the four bulk endpoints.
 */
#include "usb/UsbDescriptors.h"

#include <algorithm>

namespace Qel {

namespace {

constexpr std::size_t kDeviceDescriptorLength = 18;
constexpr std::size_t kConfigurationHeaderLength = 9;
constexpr std::size_t kInterfaceLength = 9;
constexpr std::size_t kEndpointLength = 7;
constexpr std::size_t kCompanionLength = 6;
constexpr std::size_t kBosHeaderLength = 5;
constexpr std::size_t kMaxInterfaceDescriptors = 255;

constexpr std::uint8_t kCapabilityUsb20Extension = 0x02;
constexpr std::uint8_t kCapabilitySuperSpeed = 0x03;
constexpr std::uint8_t kCapabilityContainerId = 0x04;

// Little-endian 16-bit field at `at`; every caller has already checked that at+1 lies inside b.
std::uint16_t Word(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Little-endian 32-bit field; the caller's length check guarantees four bytes from `at`.
std::uint32_t Dword(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Cuts a table into its descriptors. Each one is at least its 2-byte header
// long and lies wholly inside the table, or the walk fails.
class DescriptorWalk {
public:
    explicit DescriptorWalk(std::span<const std::uint8_t> table) : table_(table) {}

    bool AtEnd() const { return offset_ >= table_.size(); }
    // The next descriptor, or an empty span when it is malformed.
    std::span<const std::uint8_t> Peek() const {
        // Peek runs only while not AtEnd, so offset_ is below the size and this subtraction cannot
        // wrap; fewer than 2 bytes cannot hold the length and type.
        if (table_.size() - offset_ < 2) {
            return {};
        }
        const std::size_t length = table_[offset_];
        // A length of 0 would stop the walk from advancing, and 1 has no type byte; a length past
        // the remaining bytes would read outside the table.
        if (length < 2 || length > table_.size() - offset_) {
            return {};
        }
        return table_.subspan(offset_, length);
    }
    void Advance(std::size_t length) { offset_ += length; }

private:
    std::span<const std::uint8_t> table_;
    std::size_t offset_ = 0;
};

}  // namespace

// Counts interface descriptors with this number, one per matching entry in settings.
int ConfigurationTable::AltSettingCount(std::uint8_t interface_number) const {
    return static_cast<int>(std::count_if(settings.begin(), settings.end(),
                                          [&](const InterfaceSetting& s) { return s.number == interface_number; }));
}

// First match in table order; a later entry with the same number and alternate setting is never
// returned.
const InterfaceSetting* ConfigurationTable::Find(std::uint8_t interface_number, std::uint8_t alternate_setting) const {
    for (const auto& s : settings) {
        if (s.number == interface_number && s.alternate_setting == alternate_setting) {
            return &s;
        }
    }
    return nullptr;
}

std::optional<DeviceDescriptor> ParseDeviceDescriptor(std::span<const std::uint8_t> b) {
    // A declared length above 18 is accepted and the extra bytes are ignored; only the first 18
    // are read.
    if (b.size() < kDeviceDescriptorLength || b[0] < kDeviceDescriptorLength || b[1] != kDescriptorDevice) {
        return std::nullopt;
    }
    DeviceDescriptor d;
    d.bcdUSB = Word(b, 2);
    d.device_class = b[4];
    d.device_subclass = b[5];
    d.device_protocol = b[6];
    d.max_packet_size0 = b[7];
    d.vendor_id = Word(b, 8);
    d.product_id = Word(b, 10);
    d.bcdDevice = Word(b, 12);
    d.manufacturer_index = b[14];
    d.product_index = b[15];
    d.serial_number_index = b[16];
    d.configuration_count = b[17];
    return d;
}

std::optional<std::uint16_t> ConfigurationTotalLength(std::span<const std::uint8_t> b) {
    if (b.size() < kConfigurationHeaderLength || b[0] < kConfigurationHeaderLength ||
        b[1] != kDescriptorConfiguration) {
        return std::nullopt;
    }
    return Word(b, 2);
}

std::optional<ConfigurationTable> ParseConfiguration(std::span<const std::uint8_t> bytes, bool read_companions) {
    const auto total = ConfigurationTotalLength(bytes);
    // The declared total must cover at least the header and fit in the bytes given, so a
    // header-only read of a table declaring 32 bytes gives nullopt.
    if (!total || *total < bytes[0] || *total > bytes.size()) {
        return std::nullopt;
    }
    // Bytes beyond the declared total are ignored.
    const auto table = bytes.first(*total);
    ConfigurationTable config;
    config.total_length = *total;
    config.interface_count = table[4];
    config.value = table[5];
    config.attributes = table[7];
    config.max_power = table[8];

    DescriptorWalk walk(table);
    // Skips the header by its own length, which the check above keeps within the table.
    walk.Advance(table[0]);
    // Points into the newest setting's endpoint vector and is reset on every descriptor other than
    // an endpoint, so it is never used after a later push_back could reallocate that vector.
    EndpointDescriptor* last_endpoint = nullptr;  // a companion may follow only this one
    while (!walk.AtEnd()) {
        const auto d = walk.Peek();
        if (d.empty()) {
            return std::nullopt;
        }
        const std::uint8_t type = d[1];
        if (type == kDescriptorInterface) {
            // Nine bytes are needed for the fields read below; a 256th interface descriptor fails
            // the parse.
            if (d.size() < kInterfaceLength || config.settings.size() >= kMaxInterfaceDescriptors) {
                return std::nullopt;
            }
            InterfaceSetting s;
            s.number = d[2];
            s.alternate_setting = d[3];
            s.endpoint_count = d[4];
            s.interface_class = d[5];
            s.interface_subclass = d[6];
            s.interface_protocol = d[7];
            s.name_index = d[8];
            config.settings.push_back(std::move(s));
            // A companion right after an interface descriptor has no endpoint to join and is
            // skipped.
            last_endpoint = nullptr;
        } else if (type == kDescriptorEndpoint) {
            // An endpoint needs an interface before it; the interface's declared endpoint_count is
            // not checked against how many follow.
            if (d.size() < kEndpointLength || config.settings.empty()) {
                return std::nullopt;
            }
            EndpointDescriptor e;
            e.length = d[0];
            e.type = d[1];
            e.address = d[2];
            e.attributes = d[3];
            e.max_packet_size = Word(d, 4);
            e.interval = d[6];
            auto& endpoints = config.settings.back().endpoints;
            endpoints.push_back(e);
            last_endpoint = &endpoints.back();
        } else if (type == kDescriptorSuperSpeedCompanion && read_companions && last_endpoint != nullptr) {
            if (d.size() < kCompanionLength) {
                return std::nullopt;
            }
            last_endpoint->has_companion = true;
            last_endpoint->companion.max_burst = d[2];
            last_endpoint->companion.attributes = d[3];
            last_endpoint->companion.bytes_per_interval = Word(d, 4);
            last_endpoint = nullptr;
        } else {
            // Any other type is skipped by its length and breaks the endpoint-companion adjacency.
            last_endpoint = nullptr;
        }
        walk.Advance(d.size());
    }
    return config;
}

std::optional<std::uint16_t> BosTotalLength(std::span<const std::uint8_t> b) {
    if (b.size() < kBosHeaderLength || b[0] < kBosHeaderLength || b[1] != kDescriptorBos) {
        return std::nullopt;
    }
    return Word(b, 2);
}

std::optional<BosCapabilities> ParseBos(std::span<const std::uint8_t> bytes) {
    const auto total = BosTotalLength(bytes);
    // Same total-length rule as for configurations.
    if (!total || *total < bytes[0] || *total > bytes.size()) {
        return std::nullopt;
    }
    const auto table = bytes.first(*total);
    BosCapabilities caps;
    DescriptorWalk walk(table);
    walk.Advance(table[0]);
    while (!walk.AtEnd()) {
        const auto d = walk.Peek();
        if (d.empty()) {
            return std::nullopt;
        }
        if (d[1] == kDescriptorDeviceCapability) {
            // Byte 2 is the capability type, so 3 bytes is the least; each known kind then needs
            // its own minimum of 7, 10 or 20 bytes.
            if (d.size() < 3) {
                return std::nullopt;
            }
            switch (d[2]) {
                case kCapabilityUsb20Extension:
                    if (d.size() < 7) {
                        return std::nullopt;
                    }
                    caps.has_usb20_extension = true;
                    caps.usb20_attributes = Dword(d, 3);
                    break;
                case kCapabilitySuperSpeed:
                    if (d.size() < 10) {
                        return std::nullopt;
                    }
                    caps.has_superspeed = true;
                    caps.superspeed_attributes = d[3];
                    caps.speeds_supported = Word(d, 4);
                    caps.functionality_support = d[6];
                    caps.u1_exit_latency = d[7];
                    caps.u2_exit_latency = Word(d, 8);
                    break;
                case kCapabilityContainerId:
                    if (d.size() < 20) {
                        return std::nullopt;
                    }
                    caps.has_container_id = true;
                    // The 16 id bytes are bytes 4 to 19, which the 20-byte check keeps in range.
                    std::copy_n(d.begin() + 4, caps.container_id.size(), caps.container_id.begin());
                    break;
                default:
                    break;
            }
        }
        walk.Advance(d.size());
    }
    return caps;
}

std::uint16_t ChooseLanguageId(std::span<const std::uint8_t> b) {
    if (b.size() < 2 || b[1] != kDescriptorString) {
        return 0;
    }
    // The smaller of the descriptor's own length and the bytes given bounds the scan; an odd
    // trailing byte is ignored.
    const std::size_t end = std::min<std::size_t>(b[0], b.size());
    std::uint16_t first = 0;
    // The ids 0x0407 then 0x0409 give 0x0409, 0x0407 alone gives 0x0407, and a header with no ids
    // gives 0.
    for (std::size_t at = 2; at + 1 < end; at += 2) {
        const std::uint16_t id = Word(b, at);
        if (id == kLanguageEnglishUS) {
            return id;
        }
        if (at == 2) {
            first = id;
        }
    }
    return first;
}

std::u16string StringDescriptorText(std::span<const std::uint8_t> b) {
    std::u16string text;
    if (b.size() < 2 || b[1] != kDescriptorString) {
        return text;
    }
    const std::size_t end = std::min<std::size_t>(b[0], b.size());
    // Each 16-bit unit is stored as it is; surrogate pairs are neither combined nor checked.
    for (std::size_t at = 2; at + 1 < end; at += 2) {
        text.push_back(static_cast<char16_t>(Word(b, at)));
    }
    return text;
}

std::uint32_t EffectivePacketSize(const EndpointDescriptor& e) {
    // Bits 10..0 give the base size and bits 12..11 the extra transactions: 0x1400 is base 1024
    // with 2 extra, so 3072.
    std::uint32_t size = (e.max_packet_size & 0x7FFu) * (1u + ((e.max_packet_size >> 11) & 3u));
    if (e.has_companion) {
        // A base of 1024 with max_burst 15 gives 16384; an isochronous endpoint whose attributes
        // bits 1..0 are 2 then gives 49152.
        size *= e.companion.max_burst + 1u;
        if (e.Kind() == kEndpointIsochronous) {
            size *= 1u + (e.companion.attributes & 3u);
        }
    }
    return size;
}

std::uint32_t ControlTimeoutSeconds(std::uint32_t timeout_ms) {
    if (timeout_ms > 0 && timeout_ms < 1000) {
        // A short nonzero timeout becomes 1 rather than 0, which would mean none; longer ones
        // round down, so 1999 ms gives 1 s.
        return 1;
    }
    return timeout_ms / 1000;
}

bool HasQelBulkEndpoints(const InterfaceSetting& setting) {
    auto has = [&](std::uint8_t address) {
        return std::any_of(setting.endpoints.begin(), setting.endpoints.end(), [&](const EndpointDescriptor& e) {
            // Each address only needs to be a bulk endpoint somewhere in the setting; other
            // endpoints may be present too.
            return e.address == address && e.Kind() == kEndpointBulk;
        });
    };
    return has(0x01) && has(0x81) && has(0x02) && has(0x82);
}

std::vector<std::uint8_t> CandidateInterfaces(const ConfigurationTable& table) {
    std::vector<std::uint8_t> found;
    for (const auto& s : table.settings) {
        // The find keeps each interface number once, even when several of its alternate settings
        // qualify; numbers appear in the order they are first found.
        if (s.interface_class == kVendorSpecificClass && HasQelBulkEndpoints(s) &&
            std::find(found.begin(), found.end(), s.number) == found.end()) {
            found.push_back(s.number);
        }
    }
    return found;
}

}  // namespace Qel
