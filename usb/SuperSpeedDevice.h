// SuperSpeedDevice: finds the Qel SuperSpeed USB devices present, opens one
// by index, reads its descriptors and offers the endpoints of the selected
// alternate setting.
//
// A device is a candidate when its vendor:product id is on the allow-list
// (UsbIdList; nothing else is ever opened) and an interface of its active
// configuration is of the vendor-specific class with an alternate setting
// that carries bulk OUT 0x01, IN 0x81, OUT 0x02 and IN 0x82; Open claims
// that interface, and one that a kernel driver holds is never detached or
// claimed.
// Threads: no internal locking; callers serialise use of the object. The
// endpoints may be used from several threads (see CCyUSBEndPoint). The USB
// event thread belongs to the backend, which the object owns and joins.
// Failures: false, 0 or null, with LastError holding the stack's error;
// unparsable descriptor tables are logged as errors and fail Open. Nothing
// throws. Endpoint objects exist only while the device is open: Close,
// a failed Open and SetAltSetting destroy them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

#include "usb/CCyUSBEndPoint.h"
#include "usb/UsbBackend.h"
#include "usb/UsbDescriptors.h"

namespace Qel {

class SuperSpeedDevice {
public:
    using Logger = boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>;

    // On libusb-1.0; nothing is opened yet.
    SuperSpeedDevice();
    // On another stack (tests), with shortened periods if wanted.
    explicit SuperSpeedDevice(std::unique_ptr<UsbBackend> backend, UsbTiming timing = {});
    SuperSpeedDevice(const SuperSpeedDevice&) = delete;
    SuperSpeedDevice& operator=(const SuperSpeedDevice&) = delete;
    ~SuperSpeedDevice();

    std::uint8_t DeviceCount();
    bool Open(std::uint8_t index);
    // Ends every pending transfer (bounded wait) and releases the device,
    // put back to alternate setting 0 when SetAltSetting had changed it.
    void Close();
    // Resets the open device. With none open, resets the device whose last
    // Open failed after the device itself had opened (its tables could not
    // be read): the stack resets only open devices, so it is opened for the
    // reset alone and released again. A device that did not open at all is
    // left alone, as is one a kernel driver holds.
    bool ResetDevice();

    bool IsOpen() const { return device_ != nullptr; }
    int OpenIndex() const { return open_index_; }

    std::uint8_t AltSettingCount() const;
    bool SetAltSetting(std::uint8_t alternate_setting);
    std::uint8_t EndpointCount() const;
    // Index 0 is the control endpoint; null outside 0..EndpointCount()-1.
    CCyUSBEndPoint* EndPoint(int index) const;
    CCyControlEndPoint* ControlEndPt() const { return control_; }
    // The first endpoint of each kind and direction, or null.
    CCyBulkEndPoint* BulkInEndPt() const { return bulk_in_; }
    CCyBulkEndPoint* BulkOutEndPt() const { return bulk_out_; }
    CCyInterruptEndPoint* InterruptInEndPt() const { return interrupt_in_; }
    CCyInterruptEndPoint* InterruptOutEndPt() const { return interrupt_out_; }
    CCyIsocEndPoint* IsocInEndPt() const { return isoc_in_; }
    CCyIsocEndPoint* IsocOutEndPt() const { return isoc_out_; }

    const DeviceDescriptor& Descriptor() const { return descriptor_; }
    std::uint16_t LanguageId() const { return language_id_; }
    const std::u16string& Manufacturer() const { return manufacturer_; }
    const std::u16string& Product() const { return product_; }
    const std::u16string& SerialNumber() const { return serial_number_; }
    bool IsHighSpeed() const { return high_speed_; }
    bool IsSuperSpeed() const { return super_speed_; }
    int BusAddress() const { return bus_address_; }
    const BosCapabilities& Bos() const { return bos_; }
    const std::vector<ConfigurationTable>& Configurations() const { return configurations_; }
    std::uint8_t CurrentInterface() const { return current_interface_; }
    std::uint8_t CurrentAltSetting() const { return current_alt_setting_; }
    int LastError() const { return last_error_; }

private:
    bool ReadDeviceTables();
    std::u16string ReadString(std::uint8_t index);
    bool ReadTable(std::uint8_t type, std::uint8_t index, std::size_t header_length, std::vector<std::uint8_t>& table);
    void BuildEndpoints();
    void DropEndpoints();
    const ConfigurationTable* CurrentConfiguration() const;
    bool Fail(int error);

    std::unique_ptr<UsbBackend> backend_;
    UsbTiming timing_;
    Logger logger_;
    std::shared_ptr<UsbDeviceIo> device_;
    int open_index_ = -1;
    int reset_index_ = -1;  // the device whose Open failed after it opened; -1 for none
    int last_error_ = 0;

    DeviceDescriptor descriptor_;
    std::uint16_t language_id_ = 0;
    std::u16string manufacturer_;
    std::u16string product_;
    std::u16string serial_number_;
    bool high_speed_ = false;
    bool super_speed_ = false;
    int bus_address_ = 0;
    BosCapabilities bos_;
    std::vector<ConfigurationTable> configurations_;
    int active_configuration_ = 0;  // index into configurations_
    std::uint8_t current_interface_ = 0;
    std::uint8_t current_alt_setting_ = 0;
    bool alt_setting_changed_ = false;  // by SetAltSetting since Open

    std::vector<std::unique_ptr<CCyUSBEndPoint>> endpoints_;  // [0] is control_
    CCyControlEndPoint* control_ = nullptr;
    CCyBulkEndPoint* bulk_in_ = nullptr;
    CCyBulkEndPoint* bulk_out_ = nullptr;
    CCyInterruptEndPoint* interrupt_in_ = nullptr;
    CCyInterruptEndPoint* interrupt_out_ = nullptr;
    CCyIsocEndPoint* isoc_in_ = nullptr;
    CCyIsocEndPoint* isoc_out_ = nullptr;
};

}  // namespace Qel
