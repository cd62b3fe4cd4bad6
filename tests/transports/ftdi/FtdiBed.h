// Simulated Qel Systems behind emulated FTDI bridges on one umockdev test
// bed, and a CM_FTDI with short waits that reaches them. Systems are plugged
// in the order Add is called (ports 1, 2, ...). Destroys the manager first,
// then the bridges, then the bed, as the emulation requires.
#pragma once

#include <boost/log/core.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "messaging/CM_Common.h"
#include "records/QELSystem.h"
#include "sim/Device.h"
#include "sim/usb/FtdiBridge.h"
#include "sim/usb/UsbTestBed.h"
#include "tests/support/WaitFor.h"
#include "transports/ftdi/CM_FTDI.h"

namespace QelTest {

// Short waits for tests: the product's send timeout, a response timeout that
// lets a silent device fail fast.
inline Qel::FtdiTimings ShortFtdiTimings() {
    Qel::FtdiTimings timings;
    timings.response_timeout_ms = 1000;
    return timings;
}

class FtdiBed {
public:
    explicit FtdiBed(Qel::FtdiTimings timings = ShortFtdiTimings()) : timings_(timings) {
        boost::log::core::get()->set_logging_enabled(false);
    }
    ~FtdiBed() { Reset(); }
    FtdiBed(const FtdiBed&) = delete;
    FtdiBed& operator=(const FtdiBed&) = delete;

    // Plugs one more system. `kernel_driver` is bound to its interface as a
    // real host binds the serial driver to every such chip.
    QelSim::FtdiBridge& Add(const std::string& serial, QelSim::Profile profile = QelSim::DefaultProfile(),
                            const std::string& kernel_driver = "ftdi_sio") {
        profile.serial = serial;
        devices_.push_back(std::make_unique<QelSim::Device>(std::move(profile)));
        QelSim::FtdiOptions options;
        options.serial = serial;
        options.kernel_driver = kernel_driver;
        bridges_.push_back(std::make_unique<QelSim::FtdiBridge>(bed_, *devices_.back(), options));
        return *bridges_.back();
    }
    QelSim::FtdiBridge& Bridge(std::size_t index) { return *bridges_.at(index); }
    std::size_t Systems() const { return bridges_.size(); }

    // The manager, created on first use, with the identity query for Discover.
    Qel::CM_FTDI& Manager() {
        if (!manager_) {
            manager_ = std::make_unique<Qel::CM_FTDI>(timings_);
            manager_->SetIdentityQuery([](Qel::QELSystem& system) { system.QueryIdentity(); });
        }
        return *manager_;
    }

    // --- The emulated chips, read under the emulation's lock ---
    QelSim::UsbCounters Usb(std::size_t index) {
        const auto lock = Bridge(index).Emulation().Lock();
        return Bridge(index).Emulation().CountersLocked();
    }
    std::string KernelDriver(std::size_t index) {
        const auto lock = Bridge(index).Emulation().Lock();
        return Bridge(index).Emulation().KernelDriverLocked();
    }
    bool Claimed(std::size_t index) {
        const auto lock = Bridge(index).Emulation().Lock();
        return !Bridge(index).Emulation().ClaimedInterfacesLocked().empty();
    }
    QelSim::Counters Device(std::size_t index) {
        return Bridge(index).WithDevice([](QelSim::Device& d) { return d.GetCounters(); });
    }
    std::uint64_t SkippedBytes(std::size_t index) {
        return Bridge(index).WithDevice([](QelSim::Device& d) { return d.SkippedBytes(); });
    }

    // Disconnects and destroys the manager, then the systems.
    void Reset() {
        if (manager_) manager_->Disconnect();
        manager_.reset();
        bridges_.clear();
        devices_.clear();
    }

private:
    Qel::FtdiTimings timings_;
    QelSim::UsbTestBed bed_;
    std::deque<std::unique_ptr<QelSim::Device>> devices_;
    std::deque<std::unique_ptr<QelSim::FtdiBridge>> bridges_;
    std::unique_ptr<Qel::CM_FTDI> manager_;
};

}  // namespace QelTest
