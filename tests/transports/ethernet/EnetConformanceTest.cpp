// The transport conformance cases over Ethernet: the simulated system's
// network front end in a device namespace, the manager in the host's.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/log/core.hpp>

#include "records/QELSystem.h"
#include "tests/support/TransportConformance.h"
#include "tests/transports/ethernet/Network.h"
#include "tests/transports/ethernet/SimSystem.h"
#include "tests/transports/ethernet/TransferFile.h"
#include "transports/ethernet/CM_ENET.h"

namespace {

// Test double ("bed") through which the conformance cases reach a simulated system over a test
// network. It owns the network, the host-namespace scope, the simulators and the manager, and
// Reset tears them down in that reverse order.
class EnetBed {
public:
    ~EnetBed() { Reset(); }

    // Answers empty when the process is not isolated (Isolated has already added the failure).
    // Otherwise it builds a one-link network and returns the serial "SN-1" as the connection
    // string.
    std::string Build(const QelTest::AnswerShaping& shaping, std::chrono::milliseconds response_timeout) {
        if (!Isolated()) return {};
        network_ = std::make_unique<QelTest::Network>(1);
        // Small socket buffers, so that a device that stops reading blocks the
        // host's writes after a few kilobytes.
        network_->Host().RunChecked({"sysctl", "-q", "-w", "net.ipv4.tcp_wmem=4096 4096 4096"});
        // Together with the host's 4096-byte send buffer, this small device receive buffer lets
        // StallDeviceInput block host writes quickly.
        network_->Device().ns->RunChecked({"sysctl", "-q", "-w", "net.ipv4.tcp_rmem=4096 4096 4096"});
        // Held for as long as the bed lives, and released in Reset before the network it refers
        // to.
        inside_ = std::make_unique<QelTest::ScopedNetNs>(network_->Host());
        // Kept so that Restore brings back a system with the same serial and address. Restore
        // passes no shaping, so the restored system answers unshaped.
        options_ = Options("SN-1", 0);
        sims_.push_back(std::make_unique<QelTest::SimSystem>(*network_->Device().ns, options_, shaping));
        MakeManager(response_timeout);
        return "SN-1";
    }
    // The simulated system stops answering, or goes away altogether: its
    // report connection closes with it.
    void Mute() {
        QelSim::Faults silent;
        silent.silent_from_message = 1;
        sims_.front()->WithDevice([&](QelSim::Device& d) { d.SetFaults(silent); });
    }
    // Destroying the front simulator closes its report connection. The empty slot stays at index 0
    // for Restore to refill.
    void LoseLine() { sims_.front().reset(); }
    std::string Restore() {
        sims_.front() = std::make_unique<QelTest::SimSystem>(*network_->Device().ns, options_);
        return "SN-1";
    }
    // Twins on two links of the test network, one serial number.
    void BuildTwins() {
        if (!Isolated()) return;
        network_ = std::make_unique<QelTest::Network>(2);
        inside_ = std::make_unique<QelTest::ScopedNetNs>(network_->Host());
        // Twin k sits on device link k and carries revision kTwinRevisions[k], so each port name
        // can be checked against the revision discovered under it.
        for (int k = 0; k < 2; ++k) {
            sims_.push_back(std::make_unique<QelTest::SimSystem>(*network_->Device(k).ns, Options("SN-TWIN", k),
                                                                 QelTest::AnswerShaping{},
                                                                 QelTest::TwinProfile(k, "SN-TWIN")));
        }
        MakeManager(std::chrono::milliseconds{0});
        // Discovery then reads each system's identity, where the twins case finds the controller
        // revision.
        manager_->SetIdentityQuery([](Qel::QELSystem& system) { system.QueryIdentity(); });
    }
    std::vector<Qel::QELSystem> Discover() { return manager_->Discover({}); }
    Qel::IConnectionManager& Manager() { return *manager_; }
    std::optional<Qel::MessageStatus> StatusOf(int id) { return manager_->StatusOf(id); }

    bool StallDeviceInput(bool stalled) {
        sims_.front()->FrontEnd().Reports().SetReading(!stalled);
        return true;
    }
    // 2000 * 73 = 146000 bytes, far beyond the 4096 bytes buffered on each side.
    std::size_t StallBytes() const { return 2000 * 73; }  // far more than both socket buffers
    // A late write still goes out whole, so it ends failed, not merely late.
    Qel::MessageStatus TimedOutSendStatus() const { return Qel::MessageStatus::SEND_ERROR; }

    bool ToDevice(Qel::TransferData& data) {
        return manager_->TransferToDevice(data, 0, 0, QelTest::kTransferIdentifier);
    }
    // The byte count goes unused here; both directions use the same TFTP identifier.
    bool FromDevice(Qel::TransferData& data, std::size_t) {
        return manager_->TransferFromDevice(data, 0, 0, 0, QelTest::kTransferIdentifier);
    }
    // The simulator's TFTP file, or no bytes when no transfer has written it.
    std::vector<std::uint8_t> DeviceMemory(std::size_t) {
        return sims_.front()->FrontEnd().Tftp().File(QelTest::kTransferFile).value_or(std::vector<std::uint8_t>{});
    }
    void SetDeviceMemory(const std::vector<std::uint8_t>& bytes) {
        sims_.front()->FrontEnd().Tftp().SetFile(QelTest::kTransferFile, bytes);
    }
    // Rounds up to whole 512-byte blocks, with zero taken as one block: 1000 gives (1000 + 511) /
    // 512 * 512 = 1024, and 512 stays 512.
    std::size_t Padded(std::size_t bytes) const { return bytes == 0 ? 512 : (bytes + 511) / 512 * 512; }

private:
    // Calls Reset, so a second Build within one test (as in the split/joined case) first tears
    // down the previous system and manager.
    bool Isolated() {
        if (!QelTest::ProcessIsolated()) {
            ADD_FAILURE() << QelTest::IsolationError();
            return false;
        }
        boost::log::core::get()->set_logging_enabled(false);
        Reset();
        return true;
    }
    // The simulated system on device link `k`.
    QelSim::NetworkOptions Options(const std::string& serial, int k) {
        QelSim::NetworkOptions options;
        options.serial_number = serial;
        options.address = network_->Device(k).device_address;
        options.requested_ip = options.address;
        options.tftp_timeout = std::chrono::milliseconds(200);
        options.tftp_retries = 25;
        return options;
    }
    void MakeManager(std::chrono::milliseconds response_timeout) {
        Qel::EnetTimings timings;
        timings.back_channel_wait = std::chrono::milliseconds(1000);
        timings.discovery_wait = std::chrono::milliseconds(300);
        timings.tftp_timeout = std::chrono::milliseconds(500);
        // A zero response_timeout keeps the EnetTimings default.
        if (response_timeout.count() > 0) timings.response_timeout_ms = response_timeout.count();
        manager_ = std::make_unique<Qel::CM_ENET>(timings);
    }
    // The manager disconnects before the simulators it talks to are destroyed, and the namespace
    // scope ends before the network is removed.
    void Reset() {
        if (manager_) manager_->Disconnect();
        manager_.reset();
        sims_.clear();
        inside_.reset();
        network_.reset();
    }

    std::unique_ptr<QelTest::Network> network_;
    std::unique_ptr<QelTest::ScopedNetNs> inside_;
    QelSim::NetworkOptions options_;
    std::vector<std::unique_ptr<QelTest::SimSystem>> sims_;
    std::unique_ptr<Qel::CM_ENET> manager_;
};

}  // namespace

namespace QelTest {
// Runs every registered conformance case against EnetBed, under the prefix Ethernet.
INSTANTIATE_TYPED_TEST_SUITE_P(Ethernet, TransportConformance, EnetBed);
}  // namespace QelTest
