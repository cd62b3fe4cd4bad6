// The product's connection list, as the console builds it, over one emulated
// FTDI system and one emulated SuperSpeed system on the same umockdev test
// bed and one simulated Ethernet system on a test network (namespaces this
// test builds): the systems come back FTDI, SuperSpeed, Ethernet, with serial
// switched off as the console has it.
#include <gtest/gtest.h>

#include <boost/log/core.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

QelSim::Profile ProfileOf(const std::string& serial, int revision = 0) {
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.serial = serial;
    if (revision != 0) profile.controller_version.revision = revision;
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

// Two systems of every transport the console runs at once: the manager that
// found a system serves the first of its transport, and the list makes one
// more for the second (Ethernet from the discovery's units, FTDI by serial
// number, SuperSpeed by a discovery of its own). All six connect at the same
// time, the two Ethernet ones taking turns at the back-channel port, and
// each reaches its own unit: its controller's revision says which.
TEST(ConnectionListUsb, EverySystemConnectsAtOnceOnAManagerOfItsOwn) {
    ASSERT_TRUE(QelTest::ProcessIsolated()) << QelTest::IsolationError();
    const QelTest::TempDir home;
    setenv("XDG_DATA_HOME", home.Path().c_str(), 1);

    // Two Ethernet systems on one link, at two addresses.
    std::unique_ptr<QelTest::Network> network;
    const std::string second_address = "198.51.100.3";
    {
        const QelTest::WithoutPreload plain_children;
        network = std::make_unique<QelTest::Network>(1);
        network->Device().ns->RunChecked({"ip", "addr", "add", second_address + "/26", "dev", "eth0"});
    }
    const QelTest::ScopedNetNs inside(network->Host());
    std::map<std::string, int> revisions;  // by serial number
    std::vector<std::unique_ptr<QelTest::SimSystem>> ethernet;
    for (const std::string& address : {network->Device().device_address, second_address}) {
        QelSim::NetworkOptions options;
        options.serial_number = "SN-ETH" + std::to_string(ethernet.size() + 1);
        options.address = address;
        options.requested_ip = address;
        revisions[options.serial_number] = 11 + static_cast<int>(ethernet.size());
        ethernet.push_back(std::make_unique<QelTest::SimSystem>(*network->Device().ns, options, QelTest::AnswerShaping{},
                                                                ProfileOf(options.serial_number,
                                                                          revisions[options.serial_number])));
    }

    QelSim::UsbTestBed bed;
    std::vector<std::unique_ptr<QelSim::Device>> devices;
    std::vector<std::unique_ptr<QelSim::SuperSpeedSystem>> superspeed;
    std::vector<std::unique_ptr<QelSim::FtdiBridge>> bridges;
    for (int k = 1; k <= 2; ++k) {
        const std::string ss_serial = "QelS000" + std::to_string(k);
        revisions[ss_serial] = 20 + k;
        devices.push_back(std::make_unique<QelSim::Device>(ProfileOf(ss_serial, revisions[ss_serial])));
        QelSim::SuperSpeedOptions ss_options;
        ss_options.serial = ss_serial;
        superspeed.push_back(std::make_unique<QelSim::SuperSpeedSystem>(bed, *devices.back(), ss_options));
        const std::string ftdi_serial = "QelF000" + std::to_string(k);
        revisions[ftdi_serial] = 30 + k;
        devices.push_back(std::make_unique<QelSim::Device>(ProfileOf(ftdi_serial, revisions[ftdi_serial])));
        QelSim::FtdiOptions ftdi_options;
        ftdi_options.serial = ftdi_serial;
        bridges.push_back(std::make_unique<QelSim::FtdiBridge>(bed, *devices.back(), ftdi_options));
    }

    {
        Qel::ConnectionList list;
        boost::log::core::get()->set_logging_enabled(false);
        list.Config("CM_SERIAL").Enabled = false;
        const std::vector<Qel::QELSystem> systems = list.Scan();
        ASSERT_EQ(systems.size(), 6u);

        std::vector<Qel::QELSystem> runs;
        std::vector<const Qel::IConnectionManager*> serving;
        for (const Qel::QELSystem& found : systems) {
            const bool first = std::find(serving.begin(), serving.end(), found.Conn()) == serving.end();
            serving.push_back(found.Conn());
            runs.push_back(first ? found : list.WithOwnManager(found));
            ASSERT_NE(runs.back().Conn(), nullptr) << found.PortName();
            if (!first) {
                EXPECT_NE(runs.back().Conn(), found.Conn()) << found.PortName();
            }
        }

        std::vector<int> reached(runs.size(), -1);
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < runs.size(); ++k) {
            threads.emplace_back([&, k] {
                runs[k].Connect();
                if (!runs[k].Conn()->IsOpen()) return;
                Qel::QELSystem now(runs[k].Conn(), runs[k].PortName());
                now.QueryIdentity();
                if (now.Controller().IsValid()) reached[k] = now.Controller().Version().Revision;
                runs[k].Conn()->Disconnect();
            });
        }
        for (std::thread& thread : threads) thread.join();
        for (std::size_t k = 0; k < runs.size(); ++k) {
            const std::string serial = runs[k].PortName().substr(0, runs[k].PortName().find(':'));
            EXPECT_EQ(reached[k], revisions[serial]) << runs[k].PortName();
        }
    }
}

}  // namespace
