// The SuperSpeed manager's test bed: a simulated system behind the emulated
// SuperSpeed device in a umockdev test bed, and a CM_CYUSB that reaches it
// through libusb. Also the bed the transport conformance suite runs on.
//
// Threads: built, steered and destroyed on the test's thread; the emulation
// serves on umockdev's worker thread. The manager goes first on the way out,
// then the emulated device, then the test bed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/Message.h"
#include "records/NamedList.h"
#include "records/QELSystem.h"
#include "sim/Device.h"
#include "sim/usb/SuperSpeedSystem.h"
#include "sim/usb/UsbTestBed.h"
#include "tests/support/AnswerShaping.h"
#include "tests/support/TwinProfile.h"
#include "transports/superspeed/CM_CYUSB.h"

namespace QelTest {

class CyusbBed {
public:
    ~CyusbBed() { Reset(); }

    // Plugs a system with `profile` and makes a fresh manager whose discovery
    // identifies nothing (it only records port names), unless `identify`.
    void Plug(QelSim::Profile profile = QelSim::DefaultProfile(), QelSim::SuperSpeedOptions options = {},
              bool identify = false, const Qel::CyusbTimings& timings = {}) {
        Reset();
        PlugAnother(std::move(profile), std::move(options));
        manager_ = std::make_unique<Qel::CM_CYUSB>(timings, [] { return std::make_unique<Qel::SuperSpeedDevice>(); });
        if (identify) {
            manager_->SetIdentityQuery([](Qel::QELSystem& system) { system.QueryIdentity(); });
        } else {
            manager_->SetIdentityQuery([](Qel::QELSystem&) {});
        }
    }
    // One more system on the same bus, the manager kept; System() is the
    // first one plugged.
    void PlugAnother(QelSim::Profile profile, QelSim::SuperSpeedOptions options = {}) {
        devices_.push_back(std::make_unique<QelSim::Device>(std::move(profile)));
        systems_.push_back(std::make_unique<QelSim::SuperSpeedSystem>(bed_, *devices_.back(), std::move(options)));
    }

    void Reset() {
        manager_.reset();
        systems_.clear();
        devices_.clear();
    }

    // The port name a discovery gives the default profile.
    static std::string PortOf(const QelSim::Profile& profile) { return profile.serial + ":USB"; }

    Qel::CM_CYUSB& Cyusb() { return *manager_; }
    QelSim::SuperSpeedSystem& System() { return *systems_.front(); }
    template <typename F>
    auto WithDevice(F f) {
        return System().WithDevice(f);
    }

    // --- The conformance suite's bed ----------------------------------------
    std::string Build(const AnswerShaping& shaping, std::chrono::milliseconds response_timeout) {
        QelSim::Profile profile = QelSim::DefaultProfile();
        Qel::CyusbTimings timings;
        if (response_timeout.count() > 0) timings.response_timeout_ms = response_timeout.count();
        Plug(profile, {}, false, timings);
        // Connect would discover first: its serial read must not count among the test's answers.
        manager_->Discover({});
        // Answers come whole, one per read: splitting and joining do not
        // exist on this transport; only a late answer does.
        if (shaping.delay.count() > 0) {
            System().SetEndpointFault(QelSim::SuperSpeedSystem::kResponseIn, QelSim::EndpointFault::Slow,
                                      shaping.delay);
        }
        return PortOf(profile);
    }
    void Mute() {
        QelSim::Faults silent;
        silent.silent_from_message = 1;
        WithDevice([&](QelSim::Device& d) { d.SetFaults(silent); });
    }
    void LoseLine() { System().Unplug(); }
    // A system plugged in again: the unplugged device's place on the bus is
    // gone, so a new discovery learns where it is.
    std::string Restore() {
        QelSim::Profile profile = QelSim::DefaultProfile();
        PlugAnother(profile);
        manager_->Discover({});
        return PortOf(profile);
    }
    void BuildTwins() {
        const std::string serial = "QelTwin01";
        QelSim::SuperSpeedOptions options;
        options.serial = serial;
        Plug(TwinProfile(0, serial), options, true);
        PlugAnother(TwinProfile(1, serial), options);
    }
    std::vector<Qel::QELSystem> Discover() { return manager_->Discover({}); }
    Qel::IConnectionManager& Manager() { return *manager_; }
    bool StallDeviceInput(bool stalled) {
        System().SetEndpointFault(QelSim::SuperSpeedSystem::kCommandOut,
                                  stalled ? QelSim::EndpointFault::Hang : QelSim::EndpointFault::None);
        return true;
    }
    std::size_t StallBytes() { return 1; }
    Qel::MessageStatus TimedOutSendStatus() { return Qel::MessageStatus::TIMEOUT_ON_SEND; }
    std::optional<Qel::MessageStatus> StatusOf(int id) { return manager_->StatusOf(id); }
    bool ToDevice(Qel::TransferData& data) { return manager_->TransferToDevice(data, 0, 0, nullptr); }
    bool FromDevice(Qel::TransferData& data, std::size_t bytes) {
        return manager_->TransferFromDevice(data, 0, static_cast<int>(bytes), 0, nullptr);
    }
    std::vector<std::uint8_t> DeviceMemory(std::size_t bytes) { return System().ReadMemory(0, bytes); }
    void SetDeviceMemory(const std::vector<std::uint8_t>& bytes) { System().WriteMemory(0, bytes); }
    std::size_t Padded(std::size_t bytes) { return bytes == 0 ? 1024 : (bytes + 1023) / 1024 * 1024; }

private:
    QelSim::UsbTestBed bed_;
    std::deque<std::unique_ptr<QelSim::Device>> devices_;
    std::deque<std::unique_ptr<QelSim::SuperSpeedSystem>> systems_;
    std::unique_ptr<Qel::CM_CYUSB> manager_;
};

}  // namespace QelTest
