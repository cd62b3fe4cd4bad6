// The transport conformance cases over the FTDI bridge: a simulated system
// behind an emulated chip on an umockdev test bed.
//
// How answers are cut into USB packets is the chip's business (64-byte
// packets, the rest when the latency timer runs out), so answer splitting
// and joining are what the emulated chip makes of them; a delay is the
// simulated system's own.
#include <memory>

#include "BlockMemory.h"
#include "FtdiBed.h"
#include "TransportConformance.h"

namespace {

constexpr const char* kSerial = "QelConform1";

class FtdiConformanceBed {
public:
    std::string Build(const QelTest::AnswerShaping& shaping) {
        bed_.reset();
        bed_ = std::make_unique<QelTest::FtdiBed>();
        bed_->Add(kSerial);
        QelSim::Faults faults;
        faults.answer_delay = shaping.delay;
        bed_->Bridge(0).WithDevice([&](QelSim::Device& d) { d.SetFaults(faults); });
        return kSerial;
    }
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
