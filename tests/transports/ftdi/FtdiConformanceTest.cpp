// The transport conformance cases over the FTDI bridge: a simulated system
// behind an emulated chip on an umockdev test bed.
//
// How answers are cut into USB packets is the chip's business (64-byte
// packets, the rest when the latency timer runs out), so answer splitting
// and joining are what the emulated chip makes of them; a delay is the
// simulated controller's time per report.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/BlockMemory.h"
#include "tests/support/TransportConformance.h"
#include "tests/transports/ftdi/FtdiBed.h"

namespace {

constexpr const char* kSerial = "QelConform1";
constexpr const char* kTwinSerial = "QelTwin01";

class FtdiConformanceBed {
public:
    std::string Build(const QelTest::AnswerShaping& shaping, std::chrono::milliseconds response_timeout) {
        bed_.reset();
        Qel::FtdiTimings timings = QelTest::ShortFtdiTimings();
        if (response_timeout.count() > 0) timings.response_timeout_ms = response_timeout.count();
        bed_ = std::make_unique<QelTest::FtdiBed>(timings);
        bed_->Add(kSerial);
        QelSim::Pacing pacing;
        pacing.report_time = shaping.delay;
        bed_->Bridge(0).SetPacing(pacing);
        return kSerial;
    }
    void Mute() {
        QelSim::Faults silent;
        silent.silent_from_message = 1;
        bed_->Bridge(0).WithDevice([&](QelSim::Device& d) { d.SetFaults(silent); });
    }
    void LoseLine() { bed_->Bridge(0).Unplug(); }
    // The same system plugged in again (on the next port of the bus).
    std::string Restore() {
        bed_->Add(kSerial);
        return kSerial;
    }
    void BuildTwins() {
        bed_.reset();
        bed_ = std::make_unique<QelTest::FtdiBed>();
        for (int k = 0; k < 2; ++k) bed_->Add(kTwinSerial, QelTest::TwinProfile(k, kTwinSerial));
    }
    std::vector<Qel::QELSystem> Discover() { return bed_->Manager().Discover({}); }
    Qel::IConnectionManager& Manager() { return bed_->Manager(); }
    std::optional<Qel::MessageStatus> StatusOf(int id) { return bed_->Manager().StatusOf(id); }

    bool StallDeviceInput(bool stalled) {
        bed_->Bridge(0).SetOutStalled(stalled);
        return true;
    }
    // A stalled chip takes nothing at all: one report is enough.
    std::size_t StallBytes() const { return 73; }
    Qel::MessageStatus TimedOutSendStatus() const { return Qel::MessageStatus::TIMEOUT_ON_SEND; }

    bool ToDevice(Qel::TransferData& data) { return bed_->Manager().TransferToDevice(data, 0, 0, nullptr); }
    bool FromDevice(Qel::TransferData& data, std::size_t bytes) {
        return bed_->Manager().TransferFromDevice(data, 0, static_cast<int>(bytes), 300, nullptr);
    }
    std::vector<std::uint8_t> DeviceMemory(std::size_t bytes) {
        return bed_->Bridge(0).WithDevice([bytes](QelSim::Device& d) { return QelTest::BlockMemory(d, bytes); });
    }
    void SetDeviceMemory(const std::vector<std::uint8_t>& bytes) {
        bed_->Bridge(0).WithDevice([&bytes](QelSim::Device& d) { QelTest::StoreBlockMemory(d, bytes); });
    }
    std::size_t Padded(std::size_t bytes) const { return QelTest::BlockPadded(bytes); }

private:
    std::unique_ptr<QelTest::FtdiBed> bed_;
};

}  // namespace

namespace QelTest {
INSTANTIATE_TYPED_TEST_SUITE_P(Ftdi, TransportConformance, FtdiConformanceBed);
}  // namespace QelTest
