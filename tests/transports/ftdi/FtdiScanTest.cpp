// The connection list with the FTDI and Ethernet managers: two systems
// behind emulated bridges and one on a test network (inside namespaces this
// test builds) come back FTDI first, in device order, then Ethernet.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "scan/ConnectionList.h"
#include "tests/support/NetNs.h"
#include "tests/support/WithoutPreload.h"
#include "tests/transports/ethernet/Network.h"
#include "tests/transports/ethernet/SimSystem.h"
#include "tests/transports/ftdi/FtdiBed.h"
#include "transports/ethernet/CM_ENET.h"

namespace {

template <class Manager, class... Args>
std::unique_ptr<Qel::IConnectionManager> Create(Args&&... args) {
    auto manager = std::make_unique<Manager>(std::forward<Args>(args)...);
    manager->SetIdentityQuery([](Qel::QELSystem& system) { system.QueryIdentity(); });
    return manager;
}

TEST(FtdiScan, BridgedSystemsComeFirstInDeviceOrderThenEthernet) {
    ASSERT_TRUE(QelTest::ProcessIsolated()) << QelTest::IsolationError();
    const QelTest::WithoutPreload plain_children;
    // The network is built before the USB test bed exists, so the commands
    // that build it do not run against the bed's /sys.
    QelTest::Network network(1);
    QelTest::ScopedNetNs inside(network.Host());
    QelSim::NetworkOptions options;
    options.serial_number = "SN-ETH1";
    options.address = network.Device().device_address;
    options.requested_ip = options.address;
    QelTest::SimSystem ethernet(*network.Device().ns, options);

    QelTest::FtdiBed bed;
    bed.Add("UlixS0002");
    bed.Add("QelS0001");

    std::vector<std::unique_ptr<Qel::IConnectionManager>> managers;
    managers.push_back(Create<Qel::CM_FTDI>(QelTest::ShortFtdiTimings()));
    Qel::EnetTimings timings;
    timings.discovery_wait = std::chrono::milliseconds(500);
    timings.back_channel_wait = std::chrono::milliseconds(1000);
    managers.push_back(Create<Qel::CM_ENET>(timings));
    Qel::ConnectionList list(std::move(managers));

    const std::vector<Qel::QELSystem> systems = list.Scan();
    std::vector<std::string> found;
    for (const Qel::QELSystem& system : systems) found.push_back(system.Conn()->Ident() + " " + system.PortName());
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0], "CM_USBLITE UlixS0002");
    EXPECT_EQ(found[1], "CM_USBLITE QelS0001");
    EXPECT_EQ(found[2].rfind("CM_ETH SN-ETH1", 0), 0u) << found[2];
    for (const Qel::QELSystem& system : systems) EXPECT_FALSE(system.Conn()->IsOpen());
}

}  // namespace
