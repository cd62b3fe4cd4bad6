// The connection list's scan over fake transports: order, the enabled flags
// and the filters each transport receives.
#include "messaging/IConnectionManager.h"
#include "scan/ConnectionList.h"
#include "tests/support/FakeConnectionManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace {

using Qel::NamedList;
using Qel::QELSystem;

// Builds a list over four fake transports that all write to one shared journal when asked to
// discover, so a test can read which transports were asked and in what order.
class ConnectionListTest : public ::testing::Test {
protected:
    // The four transports in scan order, finding 2, 0, 5 and 1 systems.
    std::unique_ptr<Qel::ConnectionList> MakeList() {
        std::vector<std::unique_ptr<Qel::IConnectionManager>> managers;
        const std::pair<const char*, int> transports[] = {
            {"CM_USBLITE", 2}, {"CM_USBSS", 0}, {"CM_SERIAL", 5}, {"CM_ETH", 1}};
        for (const auto& [ident, found] : transports) {
            auto fake = std::make_unique<QelTest::FakeConnectionManager>(ident, false);
            fake->systems_found = found;
            // All four fakes share the fixture's journal, so its entries follow the order in which
            // the list calls Discover.
            fake->discover_journal = &journal;
            // The raw pointer is kept before the move; after it the list owns the fake, so these
            // pointers stay valid only while the returned list lives.
            fakes.push_back(fake.get());
            managers.push_back(std::move(fake));
        }
        return std::make_unique<Qel::ConnectionList>(std::move(managers));
    }

    std::vector<std::string> journal;
    std::vector<QelTest::FakeConnectionManager*> fakes;  // owned by the list
};

TEST_F(ConnectionListTest, NewListNamesEveryTransportInOrderAndEnablesAll) {
    auto list = MakeList();
    // TransportNames is copied out through begin and end, so the comparison does not depend on the
    // type it returns.
    const std::vector<std::string> names(list->TransportNames().begin(), list->TransportNames().end());
    EXPECT_EQ(names, (std::vector<std::string>{"CM_USBLITE", "CM_USBSS", "CM_SERIAL", "CM_ETH"}));
    for (const auto& name : names) {
        EXPECT_TRUE(list->Config(name).Enabled) << name;
        EXPECT_EQ(list->Config(name).Filter.Count(), 0u) << name;
    }
}

TEST_F(ConnectionListTest, ScanSkipsDisabledTransportsAndKeepsTransportOrder) {
    auto list = MakeList();
    list->Config("CM_SERIAL").Enabled = false;
    // With serial disabled the fakes find 2, 0 and 1 systems, giving three in transport order;
    // each port name is the fake's ident, a hash and an index, and each system keeps the manager
    // that found it.
    const auto systems = list->Scan();

    EXPECT_EQ(journal, (std::vector<std::string>{"CM_USBLITE", "CM_USBSS", "CM_ETH"}));
    std::vector<std::string> ports;
    for (const auto& s : systems) ports.push_back(s.PortName());
    EXPECT_EQ(ports, (std::vector<std::string>{"CM_USBLITE#0", "CM_USBLITE#1", "CM_ETH#0"}));
    EXPECT_EQ(systems[2].Conn()->Ident(), "CM_ETH");
}

TEST_F(ConnectionListTest, AllDisabledScansNothing) {
    auto list = MakeList();
    // Disabling every transport means no Discover call at all, not just an empty result.
    for (const auto& name : {"CM_USBLITE", "CM_USBSS", "CM_SERIAL", "CM_ETH"}) list->Config(name).Enabled = false;
    EXPECT_TRUE(list->Scan().empty());
    EXPECT_TRUE(journal.empty());
}

TEST_F(ConnectionListTest, UnknownNameGetsADefaultEntryAndDoesNotChangeTheScan) {
    auto list = MakeList();
    // Asking for an unknown name creates an enabled entry and returns a reference to it; the
    // second lookup below returns that same entry.
    Qel::ScanConfig& extra = list->Config("CM_NOWHERE");
    EXPECT_TRUE(extra.Enabled);
    extra.Enabled = false;
    EXPECT_FALSE(list->Config("CM_NOWHERE").Enabled);  // the same entry comes back
    // The extra entry has no transport behind it: the scan still asks the four fakes and finds 2 +
    // 0 + 5 + 1 = 8 systems.
    EXPECT_EQ(list->Scan().size(), 8u);
    EXPECT_EQ(journal.size(), 4u);
}

TEST_F(ConnectionListTest, EachTransportReceivesItsOwnFilter) {
    auto list = MakeList();
    // The filter goes on the Ethernet entry only; each fake records the filter of every Discover
    // call it gets.
    list->Config("CM_ETH").Filter.Append("198.51.100.1");
    list->Scan();
    ASSERT_EQ(fakes.size(), 4u);
    // The first three fakes, in transport order, each saw one Discover call with an empty filter.
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(fakes[i]->filters.size(), 1u);
        EXPECT_TRUE(fakes[i]->filters[0].empty());
    }
    EXPECT_EQ(fakes[3]->filters, (std::vector<std::vector<std::string>>{{"198.51.100.1"}}));
}

// A stop asked for before the scan, or while a transport discovers, leaves
// every later transport unasked; what was found comes back.
TEST(ConnectionListScan, AStopLeavesTheTransportsNotYetAskedAlone) {
    // Finds two systems, then asks the scan to stop.
    class StoppingManager : public QelTest::FakeConnectionManager {
    public:
        // The stop source is held by reference, so it must outlive this manager; in the loop below
        // it is declared before the list and is therefore destroyed after it.
        explicit StoppingManager(std::stop_source& stop) : FakeConnectionManager("CM_USBLITE", false), stop_(stop) {
            systems_found = 2;
        }
        std::vector<QELSystem> Discover(const NamedList<std::string>& filter) override {
            // The stop is requested before delegating, so the two systems of this call still come
            // back while the scan must not go on to the next transport.
            stop_.request_stop();
            return FakeConnectionManager::Discover(filter);
        }

    private:
        std::stop_source& stop_;
    };
    // One run stops before the scan starts, the other during the first transport's discovery.
    for (const bool stopped_before : {true, false}) {
        SCOPED_TRACE(stopped_before ? "stopped before" : "stopped during the first transport");
        std::stop_source stop;
        if (stopped_before) stop.request_stop();
        std::vector<std::string> journal;
        std::vector<std::unique_ptr<Qel::IConnectionManager>> managers;
        managers.push_back(std::make_unique<StoppingManager>(stop));
        auto later = std::make_unique<QelTest::FakeConnectionManager>("CM_ETH", false);
        later->systems_found = 1;
        later->discover_journal = &journal;
        managers.push_back(std::move(later));
        Qel::ConnectionList list(std::move(managers));

        const auto systems = list.Scan(stop.get_token());
        // Stopped before, the first transport is never asked and nothing comes back; stopped
        // during, its two systems are kept. In both runs the later Ethernet fake's journal stays
        // empty.
        EXPECT_EQ(systems.size(), stopped_before ? 0u : 2u);
        EXPECT_TRUE(journal.empty()) << "a later transport was asked";
    }
}

// A system that needs a connection of its own gets a new manager of its
// transport, owned by the list and told which system it is for; where none
// can be made the copy has no manager at all, so it never shares one.
TEST_F(ConnectionListTest, OwnManagerIsANewOneOfTheTransportOrNone) {
    std::vector<std::string> made_for;
    std::vector<QelTest::FakeConnectionManager*> made;
    std::vector<std::unique_ptr<Qel::IConnectionManager>> managers;
    for (const char* ident : {"CM_USBLITE", "CM_ETH"}) {
        auto fake = std::make_unique<QelTest::FakeConnectionManager>(ident, false);
        fake->systems_found = 2;
        fakes.push_back(fake.get());
        managers.push_back(std::move(fake));
    }
    // The factory makes a new manager only for Ethernet systems, recording which port it was made
    // for; for any other transport it returns null.
    Qel::ConnectionList list(std::move(managers),
                             [&](Qel::IConnectionManager& finder,
                                 const QELSystem& found) -> std::unique_ptr<Qel::IConnectionManager> {
                                 if (finder.Ident() != "CM_ETH") return nullptr;
                                 made_for.push_back(found.PortName());
                                 auto fake = std::make_unique<QelTest::FakeConnectionManager>(finder.Ident(), false);
                                 made.push_back(fake.get());
                                 return fake;
                             });
    // Two systems per transport give CM_USBLITE#0, #1 and CM_ETH#0, #1, so index 3 is the second
    // Ethernet system.
    std::vector<QELSystem> systems = list.Scan();
    ASSERT_EQ(systems.size(), 4u);
    // Changing the controller and the read-failure count first shows that WithOwnManager carries
    // over the record's contents.
    systems[3].Controller() = Qel::QELController("Ulix3", "Ulix3 Controller", {}, {}, {});
    systems[3].ReadFailures().Failed = 2;

    QELSystem own = list.WithOwnManager(systems[3]);
    // The factory ran once, for this call only; the scan itself made no manager for any system.
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made_for, (std::vector<std::string>{"CM_ETH#1"}));
    EXPECT_EQ(own.Conn(), made[0]);
    EXPECT_EQ(own.PortName(), "CM_ETH#1");
    EXPECT_EQ(own.Controller().Model(), "Ulix3");
    EXPECT_EQ(own.ReadFailures().Failed, 2);
    // Connect goes through the new manager only; the Ethernet fake that found the system sees no
    // connect.
    own.Connect();
    EXPECT_EQ(made[0]->connects, (std::vector<std::string>{"CM_ETH#1"}));
    EXPECT_TRUE(fakes[1]->connects.empty());

    // For the USB system the factory gives null, so the copy has no manager but keeps its port
    // name, and the finder is not used in its place.
    const QELSystem none = list.WithOwnManager(systems[0]);
    EXPECT_EQ(none.Conn(), nullptr);
    EXPECT_EQ(none.PortName(), "CM_USBLITE#0");
    EXPECT_TRUE(fakes[0]->connects.empty());
}

}  // namespace
