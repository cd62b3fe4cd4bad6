// The identity query against a unit whose every answer comes from the fuzzer:
// magic numbers (and so the hardware database rows they select), firmware
// versions, the file-system count and entries, the single-image registers.
// Input: one record per request, in the order the query asks:
//   flags, HDR, payload length, payload bytes
// where flags bit 0 leaves the request unanswered. The end of the input
// leaves every further request unanswered. EEPROM traffic (queued, not
// awaited) is refused, as by a closed connection; its table has a fuzz
// target of its own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "messaging/IConnectionManager.h"
#include "messaging/IOReport.h"
#include "records/NamedList.h"
#include "records/QELSystem.h"
#include "sim/Frame.h"

namespace {

class ScriptedManager : public Qel::IConnectionManager {
public:
    ScriptedManager(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    const std::string& Ident() const override { return name_; }
    std::vector<Qel::QELSystem> Discover(const Qel::NamedList<std::string>&) override { return {}; }
    void Connect(const std::string&) override {}
    void Disconnect() override {}
    int Send(const Qel::HostReport&) override { return -1; }
    Qel::DeviceReport SendAndWait(const Qel::HostReport& request) override {
        Qel::DeviceReport reply;
        if (at_ + 3 > size_) return reply;
        const std::uint8_t flags = data_[at_];
        const std::uint8_t hdr = data_[at_ + 1];
        std::size_t length = data_[at_ + 2];
        at_ += 3;
        if (length > size_ - at_) length = size_ - at_;
        QelSim::DeviceFrame frame;
        frame.id = QelSim::kIdData;
        frame.hdr = hdr;
        frame.context = request.CONTEXT;
        frame.addr = request.ADDR;
        frame.payload.assign(data_ + at_, data_ + at_ + length);
        at_ += length;
        if (flags & 1) return reply;
        for (std::uint8_t byte : QelSim::EncodeDeviceFrame(frame)) reply.Decode(byte);
        return reply;
    }
    Qel::DeviceReport Response(int) override { return {}; }
    bool SendBatch(std::span<const Qel::HostReport>) override { return false; }
    std::optional<Qel::DeviceReport> Await(int, std::chrono::milliseconds) override { return Qel::DeviceReport{}; }
    std::uint64_t LostAnswers() const override { return 0; }
    bool TransferToDevice(Qel::TransferData&, std::uint32_t, int, const std::uint8_t*) override { return false; }
    bool TransferFromDevice(Qel::TransferData&, int, int, int, const std::uint8_t*) override { return false; }
    int TransferSupport() override { return -1; }
    const std::atomic<bool>& IsOpen() const override { return open_; }
    bool Subscribe(int, Qel::IEventHandler*) override { return true; }
    void Unsubscribe(int, Qel::IEventHandler*) override {}

private:
    const std::string name_ = "CM_FUZZ";
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::atomic<bool> open_{true};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ScriptedManager manager(data, size);
    Qel::QELSystem system(&manager, "FUZZ:0.0.0.0");
    system.QueryIdentity();
    // Everything the console prints about a system is read here.
    std::string sink = system.PortName();
    sink += system.Controller().Model() + system.Controller().Description();
    sink += system.Synthesiser().Model() + system.Synthesiser().Description();
    for (const auto& entry : system.Controller().FileSystem()) sink += entry.Name;
    volatile std::size_t length = sink.size();
    (void)length;
    return 0;
}
