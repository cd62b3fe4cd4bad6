// USB descriptor tables as plain values, and the pure functions that read
// them from the bytes a device returned.
//
// Every parser walks only the bytes it is given: each length comes from the
// input and is checked against what is there, so a truncated table, a
// descriptor of length 0 or 1, or one that runs past the end gives an empty
// optional, never a read outside the buffer. No function here touches a
// device, takes a lock or logs; they may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Qel {

// Descriptor type codes of the tables read here.
inline constexpr std::uint8_t kDescriptorDevice = 0x01;
inline constexpr std::uint8_t kDescriptorConfiguration = 0x02;
inline constexpr std::uint8_t kDescriptorString = 0x03;
inline constexpr std::uint8_t kDescriptorInterface = 0x04;
inline constexpr std::uint8_t kDescriptorEndpoint = 0x05;
inline constexpr std::uint8_t kDescriptorBos = 0x0F;
inline constexpr std::uint8_t kDescriptorDeviceCapability = 0x10;
inline constexpr std::uint8_t kDescriptorSuperSpeedCompanion = 0x30;

// Endpoint kinds, bits 1..0 of an endpoint's attributes.
inline constexpr std::uint8_t kEndpointControl = 0;
inline constexpr std::uint8_t kEndpointIsochronous = 1;
inline constexpr std::uint8_t kEndpointBulk = 2;
inline constexpr std::uint8_t kEndpointInterrupt = 3;

inline constexpr std::uint8_t kVendorSpecificClass = 0xFF;
inline constexpr std::uint16_t kLanguageEnglishUS = 0x0409;

struct DeviceDescriptor {
    std::uint16_t bcdUSB = 0;
    std::uint8_t device_class = 0;
    std::uint8_t device_subclass = 0;
    std::uint8_t device_protocol = 0;
    std::uint8_t max_packet_size0 = 0;
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t bcdDevice = 0;
    std::uint8_t manufacturer_index = 0;
    std::uint8_t product_index = 0;
    std::uint8_t serial_number_index = 0;
    std::uint8_t configuration_count = 0;

    int UsbMajorVersion() const { return bcdUSB >> 8; }
};

// SuperSpeed endpoint companion; all zero when the endpoint has none.
struct CompanionDescriptor {
    std::uint8_t max_burst = 0;
    std::uint8_t attributes = 0;
    std::uint16_t bytes_per_interval = 0;
};

struct EndpointDescriptor {
    std::uint8_t length = 0;
    std::uint8_t type = 0;
    std::uint8_t address = 0;
    std::uint8_t attributes = 0;
    std::uint16_t max_packet_size = 0;
    std::uint8_t interval = 0;
    bool has_companion = false;
    CompanionDescriptor companion;

    std::uint8_t Kind() const { return attributes & 0x03; }
    bool IsIn() const { return (address & 0x80) != 0; }
};

// One interface descriptor (one alternate setting of an interface number)
// with the endpoints that follow it.
struct InterfaceSetting {
    std::uint8_t number = 0;
    std::uint8_t alternate_setting = 0;
    std::uint8_t endpoint_count = 0;  // as the descriptor declares it
    std::uint8_t interface_class = 0;
    std::uint8_t interface_subclass = 0;
    std::uint8_t interface_protocol = 0;
    std::uint8_t name_index = 0;
    std::vector<EndpointDescriptor> endpoints;  // as found in the table
};

struct ConfigurationTable {
    std::uint16_t total_length = 0;
    std::uint8_t interface_count = 0;
    std::uint8_t value = 0;
    std::uint8_t attributes = 0;
    std::uint8_t max_power = 0;
    std::vector<InterfaceSetting> settings;  // in table order

    // Alternate settings declared for one interface number.
    int AltSettingCount(std::uint8_t interface_number) const;
    const InterfaceSetting* Find(std::uint8_t interface_number, std::uint8_t alternate_setting) const;
};

struct BosCapabilities {
    bool has_usb20_extension = false;
    std::uint32_t usb20_attributes = 0;
    bool has_superspeed = false;
    std::uint8_t superspeed_attributes = 0;
    std::uint16_t speeds_supported = 0;
    std::uint8_t functionality_support = 0;
    std::uint8_t u1_exit_latency = 0;
    std::uint16_t u2_exit_latency = 0;
    bool has_container_id = false;
    std::array<std::uint8_t, 16> container_id{};
};

// The 18-byte standard device descriptor.
std::optional<DeviceDescriptor> ParseDeviceDescriptor(std::span<const std::uint8_t> bytes);

// Total length declared by a configuration descriptor's first 9 bytes, or
// nothing when those bytes are not a configuration descriptor.
std::optional<std::uint16_t> ConfigurationTotalLength(std::span<const std::uint8_t> bytes);

// A whole configuration table. Interface descriptors start a new setting,
// endpoint descriptors join the latest one, and with `read_companions` a
// SuperSpeed companion directly after an endpoint is read with it; other
// descriptors are skipped by their length. Fails on a table shorter than its
// declared total length, a descriptor shorter than its fields, one running
// past the table, an endpoint before any interface, or more than 255
// interface descriptors.
std::optional<ConfigurationTable> ParseConfiguration(std::span<const std::uint8_t> bytes, bool read_companions);

// A BOS table with its device capabilities (USB 2.0 extension, SuperSpeed,
// container id); unknown capabilities are skipped by their length.
std::optional<BosCapabilities> ParseBos(std::span<const std::uint8_t> bytes);

// Total length declared by a BOS descriptor's first 5 bytes.
std::optional<std::uint16_t> BosTotalLength(std::span<const std::uint8_t> bytes);

// 0x0409 when string descriptor 0 lists it, else its first language, else 0.
std::uint16_t ChooseLanguageId(std::span<const std::uint8_t> string_zero);

// The UTF-16 text of a string descriptor: the bytes after its 2-byte header,
// up to its own length and the bytes given. Empty for anything else.
std::u16string StringDescriptorText(std::span<const std::uint8_t> bytes);

// (max packet size AND 0x7FF) x (1 + extra transactions); with a companion
// also x (max burst + 1), and for an isochronous endpoint x (1 + mult).
std::uint32_t EffectivePacketSize(const EndpointDescriptor& endpoint);

// A control endpoint's timeout as the whole seconds the stack is given:
// 0 stays 0, anything from 1 to 999 ms counts as 1 s.
std::uint32_t ControlTimeoutSeconds(std::uint32_t timeout_ms);

// The four bulk endpoints a Qel SuperSpeed interface carries: OUT 0x01,
// IN 0x81, OUT 0x02, IN 0x82.
bool HasQelBulkEndpoints(const InterfaceSetting& setting);

// Interface numbers of the vendor-specific interfaces that have the four bulk
// endpoints in one of their alternate settings (empty: not a candidate).
std::vector<std::uint8_t> CandidateInterfaces(const ConfigurationTable& table);

}  // namespace Qel
