// A SuperSpeed USB Qel System on a UsbTestBed: a vendor-specific interface
// with bulk OUT 0x01 (host reports, served by a simulated Device), bulk IN
// 0x81 (one device answer per read), bulk OUT 0x02 and IN 0x82 (memory
// transfers, each announced by a 0x14 set-up report whose payload holds the
// chunk size and address, ADDR 0 towards the device and 1 from it, backed by
// a simulated memory area) and interrupt IN 0x83 (reports pushed by the
// owner). Descriptors carry SuperSpeed endpoint companions, a BOS and string
// descriptors in the languages asked for.
//
// Faults: an endpoint that hangs, stalls or answers late, answers lost, a
// layout without the four bulk endpoints or with them only in the second
// alternate setting, an interrupt report that reaches a read as the host
// cancels it, unplug. The bed lists the device's id as a Qel System's unless
// the options say it is another instrument's. A report time and a link
// delay (SetPacing) pace the command answers as a PacedLink does; memory
// transfers are not paced.
//
// Threads: the emulation's (see UsbDeviceEmulation); the owner's accessors
// take the emulation's lock. The Device is used only under that lock.
// Failure: the constructor throws std::runtime_error when it cannot plug.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "sim/Device.h"
#include "sim/Frame.h"
#include "sim/usb/UsbDescriptors.h"
#include "sim/usb/UsbDeviceEmulation.h"
#include "sim/usb/UsbPacing.h"

namespace QelSim {

enum class SuperSpeedLayout {
    Standard,         // alternate setting 0 has all five endpoints
    NoBulkEndpoints,  // only the command pair 0x01/0x81 exists
    SecondAlternate,  // setting 0 has no endpoints, setting 1 all five
};

struct SuperSpeedOptions {
    std::string serial = "QelS0001";
    std::string manufacturer = "Qel";
    std::string product = "Qel System";
    // Test ids; the system's maker puts its own here.
    std::uint16_t vendor = 0x1209;
    std::uint16_t product_id = 0x0001;
    std::uint16_t bcd_device = 0x0100;
    std::vector<std::uint16_t> languages{0x0409};
    SuperSpeedLayout layout = SuperSpeedLayout::Standard;
    bool interrupt_endpoint = true;
    // The bed lists the id among the Qel Systems' (UsbTestBed). False for a
    // device of another instrument that merely looks alike, which the host
    // must leave alone.
    bool recognised = true;
};

enum class EndpointFault {
    None,
    Hang,   // transfers never end (the host's timeout and abort paths)
    Stall,  // transfers end at once with a stall
    Slow,   // transfers end after the fault's delay
};

struct SuperSpeedCounters {
    std::uint64_t commands = 0;  // writes on 0x01
    std::uint64_t answers = 0;   // answers handed out on 0x81
    std::uint64_t answers_lost = 0;
    std::uint64_t setups = 0;  // memory-transfer set-up reports seen
    std::uint64_t bytes_to_memory = 0;
    std::uint64_t bytes_from_memory = 0;
    std::uint64_t interrupts = 0;
    std::uint64_t set_interfaces = 0;  // SET_INTERFACE requests, whatever setting they chose
};

class SuperSpeedSystem final : public UsbDeviceModel {
public:
    static constexpr std::uint8_t kCommandOut = 0x01;
    static constexpr std::uint8_t kResponseIn = 0x81;
    static constexpr std::uint8_t kDownloadOut = 0x02;
    static constexpr std::uint8_t kUploadIn = 0x82;
    static constexpr std::uint8_t kInterruptIn = 0x83;
    static constexpr std::uint8_t kSetupReport = 0x14;

    SuperSpeedSystem(UsbTestBed& bed, Device& device, SuperSpeedOptions options = {});
    ~SuperSpeedSystem() override;

    UsbDeviceEmulation& Emulation() { return emulation_; }
    const std::string& Serial() const { return options_.serial; }
    bool Recognised() const { return listed_; }

    // The controller's report time and the link's delay (none at first).
    void SetPacing(const Pacing& pacing);
    void SetEndpointFault(std::uint8_t endpoint, EndpointFault fault,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // The next `count` answers are lost on the way to 0x81.
    void LoseAnswers(unsigned count);
    // Queues an unsolicited report for interrupt IN 0x83.
    void PushInterrupt(std::vector<std::uint8_t> report);
    // The next report on 0x83 reaches the read the host is cancelling: the
    // next discard of an interrupt read hands it back cancelled with it.
    void ArriveDuringCancel(std::vector<std::uint8_t> report);
    void Unplug() { emulation_.Unplug(); }
    std::vector<std::uint8_t> ReadMemory(std::uint32_t address, std::size_t length) const;
    void WriteMemory(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
    SuperSpeedCounters Counters() const;
    unsigned AlternateSetting() const;
    template <typename F>
    auto WithDevice(F f) {
        const auto lock = emulation_.Lock();
        return f(device_);
    }

    ControlResult Control(const SetupPacket& setup, std::span<const std::uint8_t> data) override;
    bool Submit(const UrbInfo& urb, std::span<const std::uint8_t> out) override;
    std::vector<std::uint8_t> DataBeforeCancel(const UrbInfo& urb) override;
    void Cancelled(std::uint64_t id) override;
    int SetInterface(unsigned interface, unsigned alternate) override;

private:
    struct Fault {
        EndpointFault kind = EndpointFault::None;
        std::chrono::milliseconds delay{0};
    };
    struct Transfer {
        bool active = false;
        bool to_device = false;
        std::uint32_t address = 0;
        std::uint32_t remaining = 0;
    };

    static DescriptorSet Descriptors(const SuperSpeedOptions& options);
    bool HasEndpointLocked(std::uint8_t endpoint) const;
    // Ends a URB as the endpoint's fault allows.
    void FinishLocked(const UrbInfo& urb, std::vector<std::uint8_t> data, std::size_t actual);
    // The system handles command bytes at `at` (PacedLink's handler).
    void HandleLocked(std::chrono::steady_clock::time_point at, std::span<const std::uint8_t> bytes,
                      std::vector<PacedLink::Answer>& answers);
    // Answers that have reached the response endpoint's side.
    void ArrivedLocked(std::vector<PacedLink::Answer>& answers);
    void ServeLocked();
    void ReadMemoryLocked(std::uint32_t address, std::uint8_t* out, std::size_t length) const;
    void WriteMemoryLocked(std::uint32_t address, const std::uint8_t* bytes, std::size_t length);

    Device& device_;
    SuperSpeedOptions options_;
    DescriptorSet descriptors_;
    bool listed_;  // the id went into the bed's list before the device was plugged
    // Guarded by the emulation's lock:
    unsigned alternate_ = 0;
    HostFrameDecoder setups_;  // watches the command stream for set-up reports
    std::map<std::uint8_t, Fault> faults_;
    unsigned answers_to_lose_ = 0;
    std::deque<std::vector<std::uint8_t>> answers_;
    std::deque<std::vector<std::uint8_t>> interrupts_;
    std::vector<std::uint8_t> racing_interrupt_;           // empty: none
    std::map<std::uint8_t, std::deque<UrbInfo>> waiting_;  // reads and memory writes not yet served, by endpoint
    std::map<std::uint64_t, std::vector<std::uint8_t>> download_;  // OUT data of waiting 0x02 writes
    Transfer transfer_;
    std::map<std::uint32_t, std::vector<std::uint8_t>> memory_;  // 64 KiB pages
    SuperSpeedCounters counters_;
    // Guarded by the emulation's lock; it only keeps a reference to the
    // emulation until the emulation calls in.
    UsbPacing pacing_;
    UsbDeviceEmulation emulation_;  // last: plugged once the model is whole
};

}  // namespace QelSim
