// The transport conformance cases over the serial line: the simulated
// system on the device side of a pseudo-terminal that a umockdev test bed's
// ttyUSB node leads to.
//
// The node is a link to a pseudo-terminal this bed owns, not the test bed's
// own: closing its master is how the line hangs up, and a new one behind the
// same node is the adapter plugged in again.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "records/QELSystem.h"
#include "tests/support/BlockMemory.h"
#include "tests/support/TransportConformance.h"
#include "tests/transports/serial/PtySimServer.h"
#include "transports/serial/CM_RS422.h"

namespace {

// One adapter: its node in the bed, the pseudo-terminal behind it and the
// simulated system serving that terminal's master.
struct Adapter {
    std::string node;  // "/dev/ttyUSB0"
    int master = -1;
    std::unique_ptr<QelTest::PtySimServer> server;
};

class SerialConformanceBed {
public:
    ~SerialConformanceBed() { Reset(); }

    std::string Build(const QelTest::AnswerShaping& shaping, std::chrono::milliseconds response_timeout) {
        Reset();
        if (!MakeBed({"ttyUSB0"})) return {};
        QelSim::Profile profile = QelSim::DefaultProfile();
        profile.serial = "SERIAL";
        shaping_ = shaping;
        if (!Serve(adapters_[0], profile)) return {};
        Qel::SerialTimings timings;
        timings.response_timeout_ms = response_timeout.count() > 0 ? response_timeout.count() : 1000;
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

    void Mute() {
        QelSim::Faults silent;
        silent.silent_from_message = 1;
        adapters_[0].server->WithDevice([&](QelSim::Device& d) { d.SetFaults(silent); });
    }
    // Nobody holds the terminal's master any more: the host's end hangs up.
    void LoseLine() { Unplug(adapters_[0]); }
    std::string Restore() {
        QelSim::Profile profile = QelSim::DefaultProfile();
        profile.serial = "SERIAL";
        shaping_ = {};
        Serve(adapters_[0], profile);
        return "SERIAL:/dev/ttyUSB0";
    }
    void BuildTwins() {
        Reset();
        if (!MakeBed({"ttyUSB0", "ttyUSB1"})) return;
        for (int k = 0; k < 2; ++k) {
            if (!Serve(adapters_[static_cast<std::size_t>(k)], QelTest::TwinProfile(k, "SERIAL"))) return;
        }
        Qel::SerialTimings timings;
        timings.response_timeout_ms = 1000;
        timings.disconnect_poll = std::chrono::milliseconds(20);
        manager_ = std::make_unique<Qel::CM_RS422>(timings);
        manager_->SetIdentityQuery([](Qel::QELSystem& system) { system.QueryIdentity(); });
    }
    std::vector<Qel::QELSystem> Discover() {
        Qel::NamedList<std::string> filter;
        for (const Adapter& adapter : adapters_) filter.Append(adapter.node);
        return manager_->Discover(filter);
    }

    bool StallDeviceInput(bool stalled) {
        adapters_[0].server->SetReading(!stalled);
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
        return adapters_[0].server->WithDevice(
            [bytes](QelSim::Device& device) { return QelTest::BlockMemory(device, bytes); });
    }
    void SetDeviceMemory(const std::vector<std::uint8_t>& bytes) {
        adapters_[0].server->WithDevice([&bytes](QelSim::Device& device) { QelTest::StoreBlockMemory(device, bytes); });
    }
    std::size_t Padded(std::size_t bytes) const { return QelTest::BlockPadded(bytes); }

private:
    // A bed whose USB adapters carry the given ttys, their nodes not yet
    // leading anywhere.
    bool MakeBed(const std::vector<std::string>& ttys) {
        bed_ = umockdev_testbed_new();
        gchar* root = umockdev_testbed_get_root_dir(bed_);  // ours to free
        dev_ = std::string(root) + "/dev";
        g_free(root);
        mkdir(dev_.c_str(), 0755);
        int port = 1;
        for (const std::string& tty : ttys) {
            const std::string interface = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port) + "/1-" +
                                          std::to_string(port) + ":1.0";
            const std::string records = "P: " + interface + "/" + tty + "/tty/" + tty + "\nE: DEVNAME=/dev/" + tty +
                                        "\nE: SUBSYSTEM=tty\n\nP: " + interface + "/" + tty +
                                        "\nE: SUBSYSTEM=usb-serial\n\nP: " + interface +
                                        "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
            GError* error = nullptr;
            if (!umockdev_testbed_add_from_string(bed_, records.c_str(), &error)) {
                ADD_FAILURE() << (error ? error->message : "test bed");
                return false;
            }
            adapters_.push_back(Adapter{"/dev/" + tty, -1, nullptr});
            ++port;
        }
        return true;
    }
    // A fresh pseudo-terminal behind the adapter's node, served by a system
    // with `profile`.
    bool Serve(Adapter& adapter, const QelSim::Profile& profile) {
        adapter.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (adapter.master < 0 || grantpt(adapter.master) != 0 || unlockpt(adapter.master) != 0) {
            ADD_FAILURE() << "pseudo-terminal";
            return false;
        }
        const std::string link = dev_ + adapter.node.substr(std::string("/dev").size());
        unlink(link.c_str());
        if (symlink(ptsname(adapter.master), link.c_str()) != 0) {
            ADD_FAILURE() << "link " << link;
            return false;
        }
        adapter.server = std::make_unique<QelTest::PtySimServer>(adapter.master, profile, shaping_);
        return true;
    }
    static void Unplug(Adapter& adapter) {
        adapter.server.reset();
        if (adapter.master >= 0) close(adapter.master);
        adapter.master = -1;
    }
    void Reset() {
        if (manager_) manager_->Disconnect();
        manager_.reset();
        for (Adapter& adapter : adapters_) Unplug(adapter);
        adapters_.clear();
        if (bed_ != nullptr) g_object_unref(bed_);
        bed_ = nullptr;
    }

    UMockdevTestbed* bed_ = nullptr;
    std::string dev_;
    QelTest::AnswerShaping shaping_;
    std::vector<Adapter> adapters_;
    std::unique_ptr<Qel::CM_RS422> manager_;
};

}  // namespace

namespace QelTest {
INSTANTIATE_TYPED_TEST_SUITE_P(Serial, TransportConformance, SerialConformanceBed);
}  // namespace QelTest
