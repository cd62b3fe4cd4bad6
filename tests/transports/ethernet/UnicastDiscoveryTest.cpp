// Discovery aimed at named addresses: a unit behind a router answers a
// question sent to its own address, nothing is broadcast, and the addresses
// that stayed silent are told apart.
#include <chrono>

#include "sim/network/DiscoveryResponder.h"
#include "tests/transports/ethernet/EnetFixture.h"

using namespace std::chrono_literals;

namespace {

using QelTest::RoutedNetwork;

class UnicastDiscovery : public QelTest::EnetFixture {
protected:
    // The host namespace, a router that holds a unit of its own on the
    // host's link, and the far unit behind it; the test thread in the host.
    void BuildRoutedNetwork() {
        host_ = std::make_unique<QelTest::NetNs>("host");
        routed_ = std::make_unique<RoutedNetwork>(*host_);
        near_ = std::make_unique<QelTest::SimSystem>(routed_->Router(), At(RoutedNetwork::kRouterNear, "NEAR"));
        far_ = std::make_unique<QelTest::SimSystem>(routed_->Far(), At(RoutedNetwork::kFar, "FAR"));
        inside_ = std::make_unique<QelTest::ScopedNetNs>(*host_);
    }

    void TearDown() override {
        EnetFixture::TearDown();
        near_.reset();
        far_.reset();
        routed_.reset();
        host_.reset();
    }

    static QelSim::NetworkOptions At(const std::string& address, const std::string& serial) {
        QelSim::NetworkOptions options = Serial(serial);
        options.address = address;
        options.requested_ip = address;
        return options;
    }

    std::unique_ptr<QelTest::NetNs> host_;
    std::unique_ptr<RoutedNetwork> routed_;
    std::unique_ptr<QelTest::SimSystem> near_;
    std::unique_ptr<QelTest::SimSystem> far_;
};

TEST_F(UnicastDiscovery, AsksOnlyTheNamedAddressesAndNamesTheSilentOnes) {
    BuildRoutedNetwork();
    std::vector<Qel::DiscoveredUnit> units;
    std::vector<std::string> unanswered;
    // Given twice, one address is asked once; a text that is no address is
    // never asked and counts as silent.
    ASSERT_TRUE(Qel::UnicastDiscovery({"203.0.113.99", RoutedNetwork::kFar, "far.invalid", RoutedNetwork::kFar}, 500ms,
                                      units, unanswered));
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].serial_number, "FAR");
    EXPECT_EQ(units[0].source_address, RoutedNetwork::kFar);
    EXPECT_EQ(far_->FrontEnd().Discovery().QuestionsAnswered(), 1);
    EXPECT_EQ(unanswered, (std::vector<std::string>{"203.0.113.99", "far.invalid"}));
    // The unit on the host's own link heard nothing: no broadcast went out.
    EXPECT_EQ(near_->FrontEnd().Discovery().QuestionsAnswered(), 0);
}

TEST_F(UnicastDiscovery, EndsAsSoonAsEveryAddressHasAnswered) {
    BuildRoutedNetwork();
    std::vector<Qel::DiscoveredUnit> units;
    std::vector<std::string> unanswered;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(Qel::UnicastDiscovery({RoutedNetwork::kFar}, 20s, units, unanswered));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(units.size(), 1u);
    EXPECT_TRUE(unanswered.empty());
}

// The manager asks the addresses it was given instead of broadcasting, lists
// the unit behind the router, connects to it, and keeps the silent address
// for the caller.
TEST_F(UnicastDiscovery, TheManagerListsTheFarUnitAndKeepsTheSilentAddress) {
    BuildRoutedNetwork();
    auto& manager = Manager();
    manager.SetDiscoveryAddresses({RoutedNetwork::kFar, "203.0.113.99"});
    const auto systems = manager.Discover(Qel::NamedList<std::string>());
    ASSERT_EQ(systems.size(), 1u);
    EXPECT_EQ(systems[0].PortName(), std::string("FAR:") + RoutedNetwork::kFar);
    EXPECT_TRUE(systems[0].Controller().IsValid());
    EXPECT_EQ(manager.UnansweredAddresses(), (std::vector<std::string>{"203.0.113.99"}));
    EXPECT_EQ(near_->FrontEnd().Discovery().QuestionsAnswered(), 0);
    manager.Connect("FAR");
    EXPECT_TRUE(manager.IsOpen());
}

}  // namespace
