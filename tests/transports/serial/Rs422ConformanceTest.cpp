// The transport conformance cases over the serial line: the simulated
// system on the device side of a umockdev test bed's ttyUSB0.
#include <umockdev.h>

#include <memory>
#include <string>
#include <vector>

#include "BlockMemory.h"
#include "PtySimServer.h"
#include "TransportConformance.h"
#include "records/QELSystem.h"
#include "transports/serial/CM_RS422.h"

namespace {

class SerialConformanceBed {
public:
    ~SerialConformanceBed() { Reset(); }

    std::string Build(const QelTest::AnswerShaping& shaping) {
        Reset();
        bed_ = umockdev_testbed_new();
        const std::string interface = "/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0";
        const std::string records = "P: " + interface + "/ttyUSB0/tty/ttyUSB0\nN: ttyUSB0\nE: DEVNAME=/dev/ttyUSB0\n" +
                                    "E: SUBSYSTEM=tty\n\nP: " + interface +
                                    "/ttyUSB0\nE: SUBSYSTEM=usb-serial\n\nP: " + interface +
                                    "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
        GError* error = nullptr;
        if (!umockdev_testbed_add_from_string(bed_, records.c_str(), &error)) {
            ADD_FAILURE() << (error ? error->message : "test bed");
            return {};
        }
        const int master = umockdev_testbed_get_dev_fd(bed_, "/dev/ttyUSB0");
        QelSim::Profile profile = QelSim::DefaultProfile();
        profile.serial = "SERIAL";
        server_ = std::make_unique<QelTest::PtySimServer>(master, profile, shaping);
        Qel::SerialTimings timings;
        timings.response_timeout_ms = 1000;
        timings.disconnect_poll = std::chrono::milliseconds(20);
        manager_ = std::make_unique<Qel::CM_RS422>(timings);
        // A discovery that probes nothing: Connect then goes by the "/dev/"
        // rule at once, and no probe exchange reaches the shaped answers.
        Qel::NamedList<std::string> none;
        none.Append("/dev/none");
        manager_->Discover(none);
        return "SERIAL:/dev/ttyUSB0";
    }
    Qel::IConnectionManager& Manager() { return *manager_; }
    std::optional<Qel::MessageStatus> StatusOf(int id) { return manager_->StatusOf(id); }

    bool StallDeviceInput(bool stalled) {
        server_->SetReading(!stalled);
        return true;
    }
    // Far more than a pseudo-terminal buffers.
    std::size_t StallBytes() const { return 2000 * 73; }
    Qel::MessageStatus TimedOutSendStatus() const { return Qel::MessageStatus::TIMEOUT_ON_SEND; }

    bool ToDevice(Qel::TransferData& data) { return manager_->TransferToDevice(data, 0, 0, nullptr); }
    bool FromDevice(Qel::TransferData& data, std::size_t bytes) {
        return manager_->TransferFromDevice(data, 0, static_cast<int>(bytes), 0x40, nullptr);
    }
    std::vector<std::uint8_t> DeviceMemory(std::size_t bytes) {
        return server_->WithDevice([bytes](QelSim::Device& device) { return QelTest::BlockMemory(device, bytes); });
    }
    void SetDeviceMemory(const std::vector<std::uint8_t>& bytes) {
        server_->WithDevice([&bytes](QelSim::Device& device) { QelTest::StoreBlockMemory(device, bytes); });
    }
    std::size_t Padded(std::size_t bytes) const { return QelTest::BlockPadded(bytes); }

private:
    void Reset() {
        if (manager_) manager_->Disconnect();
        manager_.reset();
        server_.reset();
        if (bed_ != nullptr) g_object_unref(bed_);
        bed_ = nullptr;
    }

    UMockdevTestbed* bed_ = nullptr;
    std::unique_ptr<QelTest::PtySimServer> server_;
    std::unique_ptr<Qel::CM_RS422> manager_;
};

}  // namespace

namespace QelTest {
INSTANTIATE_TYPED_TEST_SUITE_P(Serial, TransportConformance, SerialConformanceBed);
}  // namespace QelTest
