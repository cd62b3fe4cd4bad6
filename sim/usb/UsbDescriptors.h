// Raw USB descriptors for the emulated devices, and the standard requests
// that read them. A DescriptorSet is a plain value; its owner guards it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/usb/UsbDeviceModel.h"

namespace QelSim {

struct EndpointDescriptor {
    std::uint8_t address = 0;
    std::uint8_t attributes = 2;  // bits 1..0: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    std::uint16_t max_packet = 64;
    std::uint8_t interval = 0;
    // SuperSpeed endpoint companion, written right after the endpoint when set.
    bool companion = false;
    std::uint8_t max_burst = 0;
    std::uint8_t companion_attributes = 0;
    std::uint16_t bytes_per_interval = 0;
};

struct InterfaceDescriptor {
    std::uint8_t number = 0;
    std::uint8_t alternate = 0;
    std::uint8_t interface_class = 0xFF;
    std::uint8_t subclass = 0xFF;
    std::uint8_t protocol = 0xFF;
    std::uint8_t string_index = 0;
    std::vector<EndpointDescriptor> endpoints;
};

struct DeviceDescriptorFields {
    std::uint16_t bcd_usb = 0x0200;
    std::uint8_t device_class = 0;
    std::uint8_t max_packet0 = 64;  // for USB 3 the exponent (9 for 512)
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t bcd_device = 0;
    std::uint8_t manufacturer_index = 1;
    std::uint8_t product_index = 2;
    std::uint8_t serial_index = 3;
};

std::vector<std::uint8_t> DeviceDescriptor(const DeviceDescriptorFields& fields);
// One configuration (value 1) with the interfaces given, in order.
std::vector<std::uint8_t> ConfigurationDescriptor(const std::vector<InterfaceDescriptor>& interfaces,
                                                  std::uint8_t max_power_units = 50);
// String descriptor: UTF-16LE of the text's bytes (ASCII).
std::vector<std::uint8_t> StringDescriptor(const std::string& text);
std::vector<std::uint8_t> LanguagesDescriptor(const std::vector<std::uint16_t>& languages);
// BOS with the USB 2.0 extension, SuperSpeed and container-id capabilities.
std::vector<std::uint8_t> SuperSpeedBosDescriptor();
// Device and configuration descriptors of a root hub (sysfs "descriptors").
std::vector<std::uint8_t> RootHubDescriptors();

// Everything the standard GET_DESCRIPTOR and configuration requests read.
struct DescriptorSet {
    std::vector<std::uint8_t> device;
    std::vector<std::uint8_t> configuration;
    std::vector<std::uint16_t> languages{0x0409};
    std::map<std::uint8_t, std::string> strings;  // index -> text
    std::vector<std::uint8_t> bos;                // empty: no BOS (a stall)

    // The bytes of the sysfs "descriptors" attribute: device, then configuration.
    std::vector<std::uint8_t> Sysfs() const;
    // Answers a standard request to the device; nothing when it is not one
    // (class and vendor requests, or requests to an interface or endpoint).
    std::optional<ControlResult> Standard(const SetupPacket& setup) const;
};

}  // namespace QelSim
