/*
 * Presents one opened USB device, obtained through a UsbBackend, as descriptor data plus a list of
 * endpoint objects. Open reads the device, string, BOS and configuration descriptors into members,
 * then builds endpoint 0 followed by the endpoints of the claimed interface's current alternate
 * setting. Close runs on every reopen, every failure and in the destructor: it ends outstanding
 * transfers, drops the endpoints and the device, and resets all descriptor state. SetAltSetting
 * rebuilds the endpoint list in place, keeping endpoint 0 at the front. last_error_ holds the most
 * recent error code from the backend or the device.
 */
#include "usb/SuperSpeedDevice.h"

#include <algorithm>
#include <utility>

#include <boost/log/sources/record_ostream.hpp>

#include "usb/LibusbBackend.h"

namespace Qel {

namespace {

using boost::log::trivial::severity_level;

// Buffer for string descriptors and the language table; a longer reply is cut to this size.
constexpr std::size_t kMaxStringBytes = 256;
constexpr int kSpeedHigh = 2;
// Speed codes as LibusbDeviceIo::BusSpeed returns them; 4 or more counts as SuperSpeed.
constexpr int kSpeedSuper = 4;

}  // namespace

SuperSpeedDevice::SuperSpeedDevice() : SuperSpeedDevice(std::make_unique<LibusbBackend>()) {}

SuperSpeedDevice::SuperSpeedDevice(std::unique_ptr<UsbBackend> backend, UsbTiming timing)
    : backend_(std::move(backend)), timing_(timing) {}

SuperSpeedDevice::~SuperSpeedDevice() {
    Close();
}

std::uint8_t SuperSpeedDevice::DeviceCount() {
    const int count = backend_ ? backend_->DeviceCount() : 0;
    // Indices are 8-bit, so 300 devices report 255 and a negative count reports 0; with no backend
    // the count is 0.
    return static_cast<std::uint8_t>(std::clamp(count, 0, 255));
}

// Records the error, tears everything down and returns false, so a failing step can end with
// return Fail(code).
bool SuperSpeedDevice::Fail(int error) {
    last_error_ = error;
    Close();
    return false;
}

bool SuperSpeedDevice::Open(std::uint8_t index) {
    Close();
    // DeviceCount enumerates here, and backend_->Open enumerates again, so the index is finally
    // resolved against the second listing.
    if (index >= DeviceCount()) {
        last_error_ = kUsbErrorNotFound;
        return false;
    }
    int error = 0;
    std::unique_ptr<UsbDeviceIo> opened = backend_->Open(index, error);
    if (!opened) {
        // A backend that fails without an error code still leaves a nonzero error.
        last_error_ = error != 0 ? error : kUsbErrorOther;
        return false;
    }
    device_ = std::move(opened);
    open_index_ = index;
    if (!ReadDeviceTables()) {
        // Must come after the failed read: Close set reset_index_ to -1, and ResetDevice needs
        // this index to reopen and reset the device.
        reset_index_ = index;  // ReadDeviceTables closed the device and set the error
        return false;
    }

    // Endpoint 0 first: it exists whatever the configurations hold.
    auto control = std::make_unique<CCyControlEndPoint>(device_, descriptor_.max_packet_size0, timing_);
    // control_ is a non-owning pointer into endpoints_, which owns every endpoint; endpoint 0
    // stays at endpoints_[0], and SetAltSetting relies on that.
    control_ = control.get();
    endpoints_.push_back(std::move(control));

    if (configurations_.empty()) {
        Fail(kUsbErrorNotFound);
        reset_index_ = index;
        return false;
    }
    current_interface_ = device_->ClaimedInterface();
    const int alt = device_->CurrentAltSetting();
    // A failed GET_INTERFACE reply (negative) is taken as alternate setting 0.
    current_alt_setting_ = static_cast<std::uint8_t>(alt < 0 ? 0 : alt);
    BuildEndpoints();
    last_error_ = 0;
    return true;
}

// Reads a table whose total length sits in its header: first header_length bytes, then as many
// bytes as the header declares. For example, a configuration header with wTotalLength 32 makes the
// second read ask for 32 bytes. The table keeps what the second read returned, which may be fewer
// bytes.
bool SuperSpeedDevice::ReadTable(std::uint8_t type, std::uint8_t index, std::size_t header_length,
                                 std::vector<std::uint8_t>& table) {
    table.assign(header_length, 0);
    const int got = device_->ReadDescriptor(type, index, 0, table);
    if (got < 0) {
        last_error_ = got;
        return false;
    }
    table.resize(static_cast<std::size_t>(got));
    // BOS tables are measured by BosTotalLength; every other type is measured as a configuration.
    const auto total = type == kDescriptorBos ? BosTotalLength(table) : ConfigurationTotalLength(table);
    // An unreadable or too-short declared length fails without touching last_error_.
    if (!total || *total < header_length) {
        return false;
    }
    table.assign(*total, 0);
    const int whole = device_->ReadDescriptor(type, index, 0, table);
    if (whole < 0) {
        last_error_ = whole;
        return false;
    }
    table.resize(static_cast<std::size_t>(whole));
    return true;
}

std::u16string SuperSpeedDevice::ReadString(std::uint8_t index) {
    // Index 0 means the device has no such string, and language id 0 skips the request; both yield
    // an empty string.
    if (index == 0 || language_id_ == 0) {
        return {};
    }
    std::vector<std::uint8_t> bytes(kMaxStringBytes, 0);
    const int got = device_->ReadDescriptor(kDescriptorString, index, language_id_, bytes);
    if (got < 0) {
        return {};
    }
    bytes.resize(static_cast<std::size_t>(got));
    return StringDescriptorText(bytes);
}

bool SuperSpeedDevice::ReadDeviceTables() {
    // 18 bytes is the size of a standard device descriptor; a shorter reply is left for
    // ParseDeviceDescriptor to handle.
    std::vector<std::uint8_t> bytes(18, 0);
    const int got = device_->ReadDescriptor(kDescriptorDevice, 0, 0, bytes);
    if (got < 0) {
        return Fail(got);
    }
    bytes.resize(static_cast<std::size_t>(got));
    const auto device = ParseDeviceDescriptor(bytes);
    if (!device) {
        return Fail(kUsbErrorIo);
    }
    descriptor_ = *device;

    std::vector<std::uint8_t> languages(kMaxStringBytes, 0);
    const int language_bytes = device_->ReadDescriptor(kDescriptorString, 0, 0, languages);
    // A failed language read leaves an empty table rather than a negative size.
    languages.resize(static_cast<std::size_t>(std::max(language_bytes, 0)));
    language_id_ = ChooseLanguageId(languages);
    // Failed string reads leave empty strings and do not fail the open.
    manufacturer_ = ReadString(descriptor_.manufacturer_index);
    product_ = ReadString(descriptor_.product_index);
    serial_number_ = ReadString(descriptor_.serial_number_index);

    // Only USB 3 devices must have a BOS; for them a missing or unparsable one fails the open.
    if (descriptor_.UsbMajorVersion() == 3) {
        std::vector<std::uint8_t> table;
        std::optional<BosCapabilities> bos;
        if (ReadTable(kDescriptorBos, 0, 5, table)) {
            bos = ParseBos(table);
        }
        if (!bos) {
            BOOST_LOG_SEV(logger_, severity_level::error)
                << "Wrong BOS Descriptor: Please correct firmware BOS descriptor table";
            return Fail(kUsbErrorIo);
        }
        bos_ = *bos;
    }

    const int speed = device_->BusSpeed();
    high_speed_ = speed == kSpeedHigh;
    super_speed_ = speed >= kSpeedSuper;
    bus_address_ = device_->BusAddress();

    // Companion descriptors are parsed unless the USB major version is 2.
    const bool read_companions = descriptor_.UsbMajorVersion() != 2;
    for (std::uint8_t i = 0; i < descriptor_.configuration_count; ++i) {
        std::vector<std::uint8_t> table;
        std::optional<ConfigurationTable> config;
        if (ReadTable(kDescriptorConfiguration, i, 9, table)) {
            config = ParseConfiguration(table, read_companions);
        }
        if (!config) {
            BOOST_LOG_SEV(logger_, severity_level::error)
                << "Wrong Device Configuration: Please correct firmware descriptor table";
            return Fail(kUsbErrorIo);
        }
        configurations_.push_back(std::move(*config));
    }
    // Matches each bConfigurationValue against the device's answer; if none matches, including on
    // a negative error, active_configuration_ stays 0 as Close left it.
    const int active = device_->ActiveConfiguration();
    for (std::size_t i = 0; i < configurations_.size(); ++i) {
        if (configurations_[i].value == active) {
            active_configuration_ = static_cast<int>(i);
        }
    }
    return true;
}

void SuperSpeedDevice::Close() {
    DropEndpoints();
    if (device_ && alt_setting_changed_ && current_alt_setting_ != 0) {
        // Whoever uses the device next finds it as it was enumerated. A device
        // that is gone refuses, and nothing more can be done about it.
        device_->SelectAltSetting(0);
    }
    alt_setting_changed_ = false;
    device_.reset();  // releases the interface and the handle
    open_index_ = -1;
    // Cleared on every close, which is why Open sets it again after a failed table read.
    reset_index_ = -1;
    descriptor_ = {};
    language_id_ = 0;
    manufacturer_.clear();
    product_.clear();
    serial_number_.clear();
    high_speed_ = super_speed_ = false;
    bus_address_ = 0;
    bos_ = {};
    configurations_.clear();
    active_configuration_ = 0;
    current_interface_ = current_alt_setting_ = 0;
}

void SuperSpeedDevice::DropEndpoints() {
    // End every transfer before its endpoint (and maybe the device handle)
    // goes, so that no transfer outlives the handle it runs on.
    for (const auto& e : endpoints_) {
        e->AbortTransfers();
    }
    // Every abort is issued before any wait, so the endpoints wind down together, and each wait is
    // bounded by abort_bound.
    for (const auto& e : endpoints_) {
        if (!e->WaitIdle(timing_.abort_bound)) {
            // An endpoint whose transfer did not end is logged and destroyed all the same.
            BOOST_LOG_SEV(logger_, severity_level::error)
                << "USB endpoint 0x" << std::hex << int{e->Address()} << ": a transfer did not end after its abort";
        }
    }
    endpoints_.clear();
    control_ = nullptr;
    bulk_in_ = bulk_out_ = nullptr;
    interrupt_in_ = interrupt_out_ = nullptr;
    isoc_in_ = isoc_out_ = nullptr;
}

// Null with no device or no configurations; otherwise the configuration ReadDeviceTables matched,
// or the first one.
const ConfigurationTable* SuperSpeedDevice::CurrentConfiguration() const {
    if (!device_ || configurations_.empty()) {
        return nullptr;
    }
    return &configurations_[static_cast<std::size_t>(active_configuration_)];
}

void SuperSpeedDevice::BuildEndpoints() {
    const ConfigurationTable* config = CurrentConfiguration();
    // If the claimed interface has no such setting, only endpoint 0 remains.
    const InterfaceSetting* setting = config ? config->Find(current_interface_, current_alt_setting_) : nullptr;
    if (setting == nullptr) {
        return;
    }
    for (const auto& descriptor : setting->endpoints) {
        auto endpoint = MakeEndPoint(device_, descriptor, timing_);
        CCyUSBEndPoint* raw = endpoint.get();
        const bool in = raw->IsIn();
        // The typed pointers name the first endpoint of each kind and direction; later ones are
        // reached only through EndPoint. For bulk IN 0x81 followed by 0x82, bulk_in_ is 0x81.
        switch (raw->Kind()) {
            case kEndpointBulk: {
                auto*& first = in ? bulk_in_ : bulk_out_;
                if (first == nullptr) first = static_cast<CCyBulkEndPoint*>(raw);
                break;
            }
            case kEndpointInterrupt: {
                auto*& first = in ? interrupt_in_ : interrupt_out_;
                if (first == nullptr) first = static_cast<CCyInterruptEndPoint*>(raw);
                break;
            }
            case kEndpointIsochronous: {
                auto*& first = in ? isoc_in_ : isoc_out_;
                if (first == nullptr) first = static_cast<CCyIsocEndPoint*>(raw);
                break;
            }
            default:
                break;
        }
        endpoints_.push_back(std::move(endpoint));
    }
}

// With a device open, resets it in place. Otherwise it reopens the index whose tables failed to
// read, resets that device and lets it close again, reading nothing.
bool SuperSpeedDevice::ResetDevice() {
    if (device_) {
        last_error_ = device_->Reset();
        return last_error_ == 0;
    }
    if (reset_index_ < 0) {
        return false;
    }
    // A device whose tables could not be read is the one a reset may bring
    // back; one that cannot even be opened gives the stack nothing to reset.
    const int index = std::exchange(reset_index_, -1);
    int error = 0;
    const std::unique_ptr<UsbDeviceIo> io = backend_->Open(index, error);
    if (!io) {
        last_error_ = error != 0 ? error : kUsbErrorOther;
        return false;
    }
    last_error_ = io->Reset();
    return last_error_ == 0;
}

std::uint8_t SuperSpeedDevice::AltSettingCount() const {
    const ConfigurationTable* config = CurrentConfiguration();
    // Counts settings of the claimed interface only, clamped to 0..255.
    return config ? static_cast<std::uint8_t>(std::clamp(config->AltSettingCount(current_interface_), 0, 255)) : 0;
}

bool SuperSpeedDevice::SetAltSetting(std::uint8_t alternate_setting) {
    const ConfigurationTable* config = CurrentConfiguration();
    if (config == nullptr) {
        return false;
    }
    // Asking for the current setting succeeds without a request and does not mark the setting as
    // changed.
    if (alternate_setting == current_alt_setting_) {
        return true;
    }
    // An unknown setting is refused before anything is sent, and last_error_ is left as it was.
    if (config->Find(current_interface_, alternate_setting) == nullptr) {
        return false;
    }
    const int result = device_->SelectAltSetting(alternate_setting);
    if (result != 0) {
        // The device stays in the old setting, and so does the endpoint list.
        last_error_ = result;
        return false;
    }
    // Endpoint 0 is taken out before DropEndpoints so it survives; its transfers are not aborted,
    // unlike those of the other endpoints.
    std::unique_ptr<CCyUSBEndPoint> control = std::move(endpoints_.front());
    endpoints_.erase(endpoints_.begin());
    DropEndpoints();
    control_ = static_cast<CCyControlEndPoint*>(control.get());
    endpoints_.push_back(std::move(control));
    current_alt_setting_ = alternate_setting;
    // Makes Close put the device back to setting 0.
    alt_setting_changed_ = true;
    BuildEndpoints();
    return true;
}

std::uint8_t SuperSpeedDevice::EndpointCount() const {
    // Includes endpoint 0; capped at 255.
    return device_ ? static_cast<std::uint8_t>(std::min<std::size_t>(endpoints_.size(), 255)) : 0;
}

CCyUSBEndPoint* SuperSpeedDevice::EndPoint(int index) const {
    // While a device is open, index 0 is always the control endpoint; a closed device or an index
    // out of range gives null.
    if (!device_ || index < 0 || static_cast<std::size_t>(index) >= endpoints_.size()) {
        return nullptr;
    }
    return endpoints_[static_cast<std::size_t>(index)].get();
}

}  // namespace Qel
