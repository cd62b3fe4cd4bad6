// The host-wide turn at the discovery port: two discoveries at once in one
// network namespace each hear every unit once; turns of different
// namespaces never wait for each other; a lock file is never taken through
// a symbolic link.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <optional>
#include <thread>

#include "tests/transports/ethernet/EnetFixture.h"

using namespace std::chrono_literals;

namespace {

Qel::PortTurnSettings InFolders(std::vector<std::string> folders, std::chrono::milliseconds bound) {
    Qel::PortTurnSettings settings;
    settings.folders = std::move(folders);
    settings.bound = bound;
    return settings;
}

class PortTurn : public QelTest::EnetFixture {};

TEST_F(PortTurn, ASecondTurnWaitsItsBoundThenGoesOnWithoutAndTheNextOneIsHeld) {
    QelTest::TempDir folder;
    std::string reason;
    auto settings = InFolders({folder.Path()}, 150ms);
    settings.not_held = [&reason](const std::string& why) { reason = why; };
    {
        const Qel::HostPortTurn first("udp28243", settings);
        ASSERT_TRUE(first.Held()) << first.Reason();
        const Qel::HostPortTurn second("udp28243", settings);
        EXPECT_FALSE(second.Held());
        EXPECT_NE(second.Reason().find("another program held the turn"), std::string::npos) << second.Reason();
        EXPECT_EQ(second.Path(), first.Path());
        // Another port is another turn.
        EXPECT_TRUE(Qel::HostPortTurn("tcp28245", settings).Held());
    }
    const Qel::HostPortTurn after("udp28243", settings);
    EXPECT_TRUE(after.Held()) << after.Reason();
    // A file another user may lock too, whatever the umask.
    struct stat status {};
    ASSERT_EQ(stat(after.Path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(PortTurn, TurnsOfDifferentNetworkNamespacesAreApart) {
    QelTest::TempDir folder;
    const auto settings = InFolders({folder.Path()}, 150ms);
    QelTest::NetNs one("one");
    QelTest::NetNs two("two");
    std::optional<QelTest::ScopedNetNs> inside(std::in_place, one);
    const Qel::HostPortTurn first("udp28243", settings);
    inside.emplace(two);
    const Qel::HostPortTurn second("udp28243", settings);
    inside.reset();
    EXPECT_TRUE(first.Held());
    EXPECT_TRUE(second.Held()) << second.Reason();
    EXPECT_NE(first.Path(), second.Path());
}

TEST_F(PortTurn, ALinkOrAnotherFileUnderTheNameSendsTheTurnToTheNextFolder) {
    QelTest::TempDir planted;
    QelTest::TempDir fallback;
    QelTest::TempDir target;
    const std::string name =
        std::filesystem::path(Qel::HostPortTurn("udp28243", InFolders({target.Path()}, 100ms)).Path()).filename();
    for (const bool as_link : {true, false}) {
        SCOPED_TRACE(as_link ? "symbolic link" : "folder");
        const std::string at = planted.Path() + "/" + name;
        std::filesystem::remove_all(at);
        if (as_link) {
            ASSERT_EQ(symlink((target.Path() + "/" + name).c_str(), at.c_str()), 0);
        } else {
            ASSERT_EQ(mkdir(at.c_str(), 0700), 0);
        }
        const Qel::HostPortTurn turn("udp28243", InFolders({planted.Path(), fallback.Path()}, 100ms));
        EXPECT_TRUE(turn.Held()) << turn.Reason();
        EXPECT_EQ(turn.Path(), fallback.Path() + "/" + name);
    }
}

// Without the turn the second program's socket, bound last, takes every
// answer: one run hears each unit twice and the other none.
TEST_F(PortTurn, TwoDiscoveriesAtOnceInOneNamespaceEachHearEveryUnitOnce) {
    BuildNetwork(2);
    AddSystem(0, Serial("SN-A"));
    AddSystem(1, Serial("SN-B"));
    std::vector<Qel::DiscoveredUnit> heard[2];
    bool ok[2] = {false, false};
    std::latch start(2);
    std::vector<std::thread> runs;
    for (int k = 0; k < 2; ++k) {
        // Started from the test thread, so both live in the host namespace.
        runs.emplace_back([&, k] {
            start.arrive_and_wait();
            ok[k] = Qel::BroadcastDiscovery({}, 300ms, heard[k]);
        });
    }
    for (std::thread& run : runs) run.join();
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(ok[k]);
        ASSERT_EQ(heard[k].size(), 2u);
        EXPECT_NE(heard[k][0].serial_number, heard[k][1].serial_number);
    }
}

// Both discoveries take the discovery port's turn: while another program
// holds it, each waits its bound, says why it goes on without, and still
// hears its unit.
TEST_F(PortTurn, EachDiscoveryWaitsForTheTurnAnotherProgramHolds) {
    BuildNetwork(1);
    AddSystem(0, Serial("SN-A"));
    const Qel::HostPortTurn other(Qel::DiscoveryPortTurnName({}), {});
    ASSERT_TRUE(other.Held()) << other.Reason();
    for (const bool unicast : {false, true}) {
        SCOPED_TRACE(unicast ? "unicast" : "broadcast");
        std::string reason;
        Qel::PortTurnSettings settings;
        settings.bound = 100ms;
        settings.not_held = [&reason](const std::string& why) { reason = why; };
        std::vector<Qel::DiscoveredUnit> heard;
        std::vector<std::string> silent;
        const bool ok = unicast ? Qel::UnicastDiscovery({"198.51.100.2"}, 300ms, heard, silent, {}, settings)
                                : Qel::BroadcastDiscovery({}, 300ms, heard, {}, settings);
        EXPECT_TRUE(ok);
        EXPECT_NE(reason.find("another program held the turn at udp28243"), std::string::npos) << reason;
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].serial_number, "SN-A");
    }
}

}  // namespace
