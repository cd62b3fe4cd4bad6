// The libusb realisation inside a umockdev test bed: which devices count as
// candidates (an id on the allow-list and the Qel interface; any other
// device is never opened at all), that an interface a kernel driver holds is
// never claimed, and that Open reads its tables through libusb's own
// transfers and event thread.
// The program runs under the umockdev preload; without it the tests refuse
// to run rather than reach this machine's USB devices.
#include <gtest/gtest.h>

#include <memory>

#include "sim/Device.h"
#include "sim/usb/SuperSpeedSystem.h"
#include "sim/usb/UsbTestBed.h"
#include "tests/messaging/LogCapture.h"
#include "tests/support/umockdev/UmockdevPreload.h"
#include "tests/usb/UmockdevBed.h"
#include "usb/LibusbBackend.h"
#include "usb/SuperSpeedDevice.h"

namespace {

using namespace Qel;
using QelTest::BedDevice;
using QelTest::Bytes;
using QelTest::ConfigBytes;

// The id DeviceDescriptorBytes gives every device.
constexpr UsbId kBedId{0x1234, 0x5678};

BedDevice Device(const std::string& name, int devnum, const Bytes& config, UsbId id = kBedId) {
    BedDevice d;
    d.name = name;
    d.devnum = devnum;
    d.device_descriptor = QelTest::DeviceDescriptorBytes(0x0320, 9, 1);
    d.device_descriptor[8] = static_cast<std::uint8_t>(id.vendor);
    d.device_descriptor[9] = static_cast<std::uint8_t>(id.vendor >> 8);
    d.device_descriptor[10] = static_cast<std::uint8_t>(id.product);
    d.device_descriptor[11] = static_cast<std::uint8_t>(id.product >> 8);
    d.configuration = config;
    d.descriptors[{0x03, 0}] = QelTest::LanguageBytes({0x0407, 0x0409});
    d.descriptors[{0x03, 3}] = QelTest::StringBytes(u"ABC123");
    d.descriptors[{0x0F, 0}] = QelTest::BosBytes();
    return d;
}

Bytes QelConfig() {
    return ConfigBytes().QelInterface().Get();
}

Bytes MassStorageConfig() {
    return ConfigBytes()
        .Interface(0, 0, 0x08, 2)
        .Endpoint(0x81, 2, 1024)
        .Companion(0)
        .Endpoint(0x02, 2, 1024)
        .Companion(0)
        .Get();
}

class LibusbBed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QelTest::UmockdevPreloaded()) << "not under the umockdev preload: refusing to run";
        bed_ = std::make_unique<QelTest::UmockdevBed>();
    }
    void TearDown() override {
        backend_.reset();  // libusb first, then the bed it talks to
        bed_.reset();
    }
    LibusbBackend& Backend() {
        if (!backend_) {
            backend_ = std::make_unique<LibusbBackend>(UsbIdList({kBedId}));
        }
        return *backend_;
    }

    std::unique_ptr<QelTest::UmockdevBed> bed_;
    std::unique_ptr<LibusbBackend> backend_;
};

TEST_F(LibusbBed, CandidatesAreVendorInterfacesWithTheFourBulkEndpoints) {
    bed_->Add(Device("1-1", 2, QelConfig()));
    bed_->Add(Device("1-2", 3, MassStorageConfig()));
    bed_->Add(Device("1-3", 4, ConfigBytes().Interface(0, 0, 0xFF, 0).QelInterface(0, 1).Get()));
    bed_->Add(Device("1-4", 5,
                     ConfigBytes()
                         .Interface(0, 0, 0xFF, 3)
                         .Endpoint(0x01, 2, 1024)
                         .Endpoint(0x81, 2, 1024)
                         .Endpoint(0x02, 2, 1024)
                         .Get()));
    ASSERT_TRUE(Backend().IsUsable());
    EXPECT_EQ(Backend().DeviceCount(), 2);
    EXPECT_EQ(bed_->ControlRequests(), 0);  // recognised without talking to any device
}

TEST_F(LibusbBed, ADeviceWhoseIdIsNotAllowedIsNeverOpenedWhateverItsInterface) {
    // Another instrument with the same vendor-class bulk endpoints, beside a
    // Qel System whose id is allowed.
    bed_->Add(Device("1-1", 2, QelConfig(), UsbId{0xABCD, 0x1234}));
    bed_->Add(Device("1-2", 3, QelConfig()));
    SuperSpeedDevice device(std::make_unique<LibusbBackend>(UsbIdList({kBedId})));
    ASSERT_EQ(device.DeviceCount(), 1);
    ASSERT_TRUE(device.Open(0));
    EXPECT_EQ(device.Descriptor().vendor_id, kBedId.vendor);
    EXPECT_FALSE(device.Open(1));
    device.Close();
    EXPECT_GT(bed_->Requests(3), 0);
    EXPECT_EQ(bed_->Requests(2), 0);

    // With nothing allowed (the product as shipped), nothing is a candidate.
    SuperSpeedDevice shipped(std::make_unique<LibusbBackend>(UsbIdList{}));
    EXPECT_EQ(shipped.DeviceCount(), 0);
    EXPECT_FALSE(shipped.Open(0));
    EXPECT_EQ(bed_->Requests(2), 0);
}

TEST_F(LibusbBed, AnInterfaceAKernelDriverHoldsIsNeverClaimed) {
    BedDevice held = Device("1-1", 2, QelConfig());
    held.kernel_held = {0};
    bed_->Add(held);
    BedDevice second = Device("1-2", 3, ConfigBytes().QelInterface(0).QelInterface(1).Get());
    second.kernel_held = {0};
    bed_->Add(second);
    ASSERT_EQ(Backend().DeviceCount(), 2);

    int error = 0;
    EXPECT_EQ(Backend().Open(0, error), nullptr);
    EXPECT_EQ(error, kUsbErrorBusy);
    EXPECT_TRUE(bed_->Claimed(2).empty());

    auto device = Backend().Open(1, error);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->ClaimedInterface(), 1);
    EXPECT_EQ(bed_->Claimed(3), std::vector<int>{1});
    EXPECT_EQ(bed_->DetachRequests(), 0);
}

TEST_F(LibusbBed, OpenReadsTheTablesThroughLibusb) {
    bed_->Add(Device("1-1", 2, QelConfig()));
    SuperSpeedDevice device(std::make_unique<LibusbBackend>(UsbIdList({kBedId})));
    ASSERT_EQ(device.DeviceCount(), 1);
    ASSERT_TRUE(device.Open(0));
    EXPECT_TRUE(device.IsSuperSpeed());
    EXPECT_EQ(device.LanguageId(), 0x0409);
    EXPECT_EQ(device.SerialNumber(), u"ABC123");
    EXPECT_TRUE(device.Bos().has_container_id);
    EXPECT_EQ(device.EndpointCount(), 6);
    ASSERT_NE(device.BulkInEndPt(), nullptr);
    EXPECT_EQ(device.BulkInEndPt()->Address(), 0x81);
    EXPECT_EQ(bed_->Claimed(2), std::vector<int>{0});
    device.Close();
    EXPECT_FALSE(device.IsOpen());
}

TEST_F(LibusbBed, ABrokenTableFailsOpenAndReleasesTheDevice) {
    BedDevice broken = Device("1-1", 2, QelConfig());
    // What the device sends on request has a zero-length descriptor, whatever
    // the kernel's cached copy says.
    broken.descriptors[{0x02, 0}] = ConfigBytes().QelInterface().Raw({0, 0x05}).Get();
    bed_->Add(broken);
    SuperSpeedDevice device(std::make_unique<LibusbBackend>(UsbIdList({kBedId})));
    ASSERT_EQ(device.DeviceCount(), 1);
    QelTest::LogCapture log;
    EXPECT_FALSE(device.Open(0));
    EXPECT_TRUE(log.Contains(boost::log::trivial::error,
                             "Wrong Device Configuration: Please correct firmware descriptor table"));
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(device.EndpointCount(), 0);
}

// Through libusb and the emulated system: the interrupt read stays pending
// while callers come and go, and a report that reaches it as it is cancelled
// (on close) is still handed out.
TEST(LibusbInterrupt, TheStandingReadKeepsItsReportAcrossACancel) {
    ASSERT_TRUE(QelTest::UmockdevPreloaded()) << "not under the umockdev preload: refusing to run";
    QelSim::UsbTestBed bed;
    QelSim::Device model(QelSim::DefaultProfile());
    QelSim::SuperSpeedSystem system(bed, model);
    {
        SuperSpeedDevice device(std::make_unique<LibusbBackend>(UsbIdList({{0x1209, 0x0001}})));
        ASSERT_TRUE(device.Open(0));
        CCyUSBEndPoint& interrupt = *device.InterruptInEndPt();
        interrupt.SetTimeOut(20);
        std::uint8_t buffer[64] = {};
        auto read = [&](Bytes& got) {
            auto completion = std::make_shared<TransferCompletion>();
            TransferContext context = interrupt.BeginTransfer(buffer, sizeof buffer, completion);
            EXPECT_TRUE(context);
            const bool waited = interrupt.WaitForTransfer(*completion);
            int length = sizeof buffer;
            const bool finished = interrupt.FinishTransfer(buffer, length, *completion, context);
            got.assign(buffer, buffer + length);
            return waited && finished;
        };
        Bytes got;
        EXPECT_FALSE(read(got));
        EXPECT_FALSE(read(got));
        const Bytes report{0x49, 0x40, 0, 2, 0, 0, 0, 0x5A, 0xA5};
        system.ArriveDuringCancel(report);
        interrupt.AbortTransfers();
        EXPECT_TRUE(read(got));
        EXPECT_EQ(got, report);
        const auto lock = system.Emulation().Lock();
        EXPECT_EQ(system.Emulation().CountersLocked().discarded, 1u);
    }
    EXPECT_EQ(system.Counters().interrupts, 1u);
}

TEST(LibusbAltSetting, ADeviceSwitchedToAnotherSettingIsPutBackOnClose) {
    ASSERT_TRUE(QelTest::UmockdevPreloaded()) << "not under the umockdev preload: refusing to run";
    QelSim::UsbTestBed bed;
    QelSim::Device model(QelSim::DefaultProfile());
    QelSim::SuperSpeedOptions options;
    options.layout = QelSim::SuperSpeedLayout::SecondAlternate;
    QelSim::SuperSpeedSystem system(bed, model, options);
    SuperSpeedDevice device(std::make_unique<LibusbBackend>(UsbIdList({{0x1209, 0x0001}})));
    ASSERT_TRUE(device.Open(0));
    ASSERT_TRUE(device.SetAltSetting(1));
    EXPECT_EQ(system.AlternateSetting(), 1u);
    device.Close();
    EXPECT_EQ(system.AlternateSetting(), 0u);
    EXPECT_EQ(system.Counters().set_interfaces, 2u);
}

}  // namespace
