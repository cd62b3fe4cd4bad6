// The product's connection list, as the console builds it, over one emulated
// FTDI system and one emulated SuperSpeed system on the same umockdev test
// bed and one simulated Ethernet system on a test network (namespaces this
// test builds): the systems come back FTDI, SuperSpeed, Ethernet, with serial
// switched off as the console has it.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "messaging/IConnectionManager.h"
#include "records/QELSystem.h"
#include "scan/ConnectionList.h"
#include "sim/Device.h"
#include "sim/usb/FtdiBridge.h"
#include "sim/usb/SuperSpeedSystem.h"
#include "sim/usb/UsbTestBed.h"
#include "tests/support/NetNs.h"
#include "tests/support/WithoutPreload.h"
#include "tests/transports/ethernet/Network.h"
#include "tests/transports/ethernet/SimSystem.h"

namespace {

QelSim::Profile ProfileOf(const std::string& serial) {
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.serial = serial;
    return profile;
}

TEST(ConnectionListUsb, ListsFtdiThenSuperSpeedThenEthernet) {
    ASSERT_TRUE(QelTest::ProcessIsolated()) << QelTest::IsolationError();
    // The list writes its default settings file; keep it out of the real home.
    const QelTest::TempDir home;
    setenv("XDG_DATA_HOME", home.Path().c_str(), 1);

    // The network is built before the USB test bed exists, so the commands
    // that build it do not run against the bed's /sys.
    std::unique_ptr<QelTest::Network> network;
    {
        const QelTest::WithoutPreload plain_children;
        network = std::make_unique<QelTest::Network>(1);
    }
    const QelTest::ScopedNetNs inside(network->Host());
    QelSim::NetworkOptions options;
    options.serial_number = "SN-ETH1";
    options.address = network->Device().device_address;
    options.requested_ip = options.address;
    QelTest::SimSystem ethernet(*network->Device().ns, options);

    // The SuperSpeed system is plugged first: the order of the list is the
    // transports', not the bus's.
    QelSim::UsbTestBed bed;
    QelSim::Device superspeed_device(ProfileOf("QelS0001"));
    QelSim::SuperSpeedOptions superspeed_options;
    superspeed_options.serial = "QelS0001";
    QelSim::SuperSpeedSystem superspeed(bed, superspeed_device, superspeed_options);
    QelSim::Device ftdi_device(ProfileOf("QelF0001"));
    QelSim::FtdiOptions ftdi_options;
    ftdi_options.serial = "QelF0001";
    ftdi_options.kernel_driver = "ftdi_sio";
    QelSim::FtdiBridge ftdi(bed, ftdi_device, ftdi_options);

    std::vector<std::string> found;
    {
        auto list = std::make_unique<Qel::ConnectionList>();
        boost::log::core::get()->set_logging_enabled(false);
        const std::vector<std::string> transports = list->TransportNames().Items();
        ASSERT_EQ(transports, (std::vector<std::string>{"CM_USBLITE", "CM_USBSS", "CM_SERIAL", "CM_ETH"}));
        list->Config("CM_SERIAL").Enabled = false;

        const std::vector<Qel::QELSystem> systems = list->Scan();
        for (const Qel::QELSystem& system : systems) {
            found.push_back(system.Conn()->Ident() + " " + system.PortName());
            EXPECT_TRUE(system.Controller().IsValid()) << found.back();
            EXPECT_FALSE(system.Conn()->IsOpen()) << found.back();
        }
        // The managers go before the emulated devices they reached.
    }
    ASSERT_EQ(found.size(), 3u) << testing::PrintToString(found);
    EXPECT_EQ(found[0], "CM_USBLITE QelF0001");
    EXPECT_EQ(found[1], "CM_USBSS QelS0001:USB");
    EXPECT_EQ(found[2].rfind("CM_ETH SN-ETH1", 0), 0u) << found[2];
}

}  // namespace
