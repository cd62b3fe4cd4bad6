// The probe every transport's discovery runs, over a fake manager whose
// units are named strings: which units are listed, how repeated port names
// are told apart, and which unit each name opens afterwards.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "records/QELSystem.h"
#include "records/SystemProbe.h"
#include "tests/support/FakeConnectionManager.h"

namespace {

// A unit as the fake transport knows it: what its port name reads, whether
// its identity is valid, and whether it opens at all.
struct Unit {
    std::string name;
    bool valid = true;
    bool opens = true;
    int tag = 0;  // tells units with one name apart
};

// The fake manager opens one unit at a time, as a probe candidate tells it.
class ProbedManager : public QelTest::FakeConnectionManager {
public:
    ProbedManager() : FakeConnectionManager("CM_PROBE", false) {}
    void Disconnect() override {
        SetOpen(false);
        ++disconnects;
    }
    const Unit* current = nullptr;  // the unit open now
    int disconnects = 0;
};

Qel::QELController ValidController(int tag) {
    Qel::FirmwareVersion version;
    version.Major = 1;
    version.Revision = tag;
    return Qel::QELController("model", "description", {}, version, {});
}

class SystemProbe : public ::testing::Test {
protected:
    // Probes `units` with names read from the device (as serial and
    // SuperSpeed discoveries do) or given by the discovery.
    std::vector<Qel::QELSystem> Probe(const std::vector<Unit>& units, bool name_from_device = false) {
        const auto candidate = [&](const Unit& unit) {
            Qel::ProbeCandidate c;
            c.open = [this, &unit] {
                EXPECT_FALSE(manager_.IsOpen()) << "a candidate opens on a closed manager";
                if (!unit.opens) return;
                manager_.current = &unit;
                manager_.SetOpen(true);
            };
            if (name_from_device) {
                c.name_from_device = [this]() -> std::optional<std::string> { return manager_.current->name; };
            } else {
                c.port_name = unit.name;
            }
            return c;
        };
        return listed_.Probe(manager_, units, candidate, [this](Qel::QELSystem& system) {
            if (manager_.current->valid) system.Controller() = ValidController(manager_.current->tag);
        });
    }
    static std::vector<std::string> Names(const std::vector<Qel::QELSystem>& systems) {
        std::vector<std::string> names;
        for (const Qel::QELSystem& system : systems) names.push_back(system.PortName());
        return names;
    }
    // The tag of the unit the last probe remembers under `name`; -1 for none.
    int TagOf(const std::string& name) const {
        const Unit* unit = listed_.Find(name);
        return unit != nullptr ? unit->tag : -1;
    }

    ProbedManager manager_;
    Qel::ListedUnits<Unit> listed_;
};

// Every listed name is unique: a name already listed gets the first free
// "-N" suffix, so a third unit of one name is "-2", never a second "-1";
// each name remembers the very unit it was listed for.
TEST_F(SystemProbe, RepeatedNamesGetTheFirstFreeSuffixAndEachNamesItsOwnUnit) {
    for (const bool from_device : {false, true}) {
        SCOPED_TRACE(from_device ? "names read from the device" : "names given by the discovery");
        const std::vector<Unit> units = {
            {"QelA", true, true, 1}, {"QelA", true, true, 2}, {"QelB", true, true, 3},
            {"QelA", true, true, 4}, {"QelA-1", true, true, 5}};
        const std::vector<Qel::QELSystem> systems = Probe(units, from_device);
        EXPECT_EQ(Names(systems), (std::vector<std::string>{"QelA", "QelA-1", "QelB", "QelA-2", "QelA-1-1"}));
        const std::vector<std::string> names = Names(systems);
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
        for (const Qel::QELSystem& system : systems) {
            EXPECT_EQ(TagOf(system.PortName()), system.Controller().Version().Revision) << system.PortName();
        }
        EXPECT_FALSE(manager_.IsOpen());
        EXPECT_EQ(manager_.disconnects, 5);
        manager_.disconnects = 0;
    }
}

// A unit that does not open or whose identity is invalid is not listed and
// takes no suffix from the others; the name of an unlisted unit still opens
// it, unless a listed system carries that name.
TEST_F(SystemProbe, UnlistedUnitsTakeNoSuffixAndNameTheirUnitWhenNoListedOneDoes) {
    const std::vector<Unit> units = {{"QelA", false, true, 1}, {"QelA", true, true, 2},   {"QelB", true, false, 3},
                                     {"QelC", false, true, 4}, {"QelD", true, true, 5}};
    const std::vector<Qel::QELSystem> systems = Probe(units);
    EXPECT_EQ(Names(systems), (std::vector<std::string>{"QelA", "QelD"}));
    EXPECT_EQ(TagOf("QelA"), 2) << "the listed unit, not the unlisted one before it";
    EXPECT_EQ(TagOf("QelC"), 4);
    EXPECT_EQ(TagOf("QelB"), -1) << "a unit that never opened has no name";
    EXPECT_EQ(manager_.disconnects, 5) << "disconnected after every candidate, opened or not";

    // A second discovery forgets the first one's names.
    const std::vector<Qel::QELSystem> again = Probe({{"QelE", true, true, 6}});
    EXPECT_EQ(Names(again), std::vector<std::string>{"QelE"});
    EXPECT_EQ(TagOf("QelA"), -1);
    EXPECT_EQ(TagOf("QelE"), 6);
}

}  // namespace
