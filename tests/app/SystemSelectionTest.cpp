// -s and --all: which found systems a name means, which units they are, which
// of them run, and what is said when a name means not exactly one.
#include "app/SystemSelection.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Port names of every form a scan gives: Ethernet (serial and address, a
// second answer of the same unit with -1), FTDI (serial alone), SuperSpeed
// USB (serial and ":USB"), and an Ethernet unit that gave no serial number.
const std::vector<std::string> kPorts{
    "1234:192.168.1.10",    // 0
    "1234:192.168.1.10-1",  // 1
    "Qel00042",             // 2
    "QEL7:USB",             // 3
    ":192.168.1.11",        // 4
    "12345:10.0.0.1",       // 5
};

TEST(SystemSelection, NameMeansPortNameOrSerialNumberExactly) {
    struct Case {
        std::string name;
        std::vector<std::size_t> named;
    } cases[] = {
        {"1234", {0, 1}},            // both listings of a unit that answered twice
        {"1234:192.168.1.10", {0}},  // the port name tells them apart
        {"1234:192.168.1.10-1", {1}},
        {"Qel00042", {2}},
        {"QEL7", {3}},
        {"QEL7:USB", {3}},
        {"12345", {5}},    // not also 1234's prefix match
        {"123", {}},       // no prefix matches
        {"qel00042", {}},  // case counts
        {"Qel00042 ", {}},
        {"USB", {}},  // nor the text after the colon
        {"192.168.1.11", {}},
        {"", {}},  // not the unit without a serial number
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemsNamed(kPorts, c.name), c.named) << "name '" << c.name << "'";
    }
    EXPECT_TRUE(SystemsNamed({}, "1234").empty());
}

// One unit seen over FTDI (its port name is its serial number) and over
// Ethernet (serial number and address): the whole port name picks the FTDI
// path, the address form the Ethernet one; twins over FTDI stay ambiguous.
TEST(SystemSelection, AWholePortNameWinsOverSerialNumberMatches) {
    const std::vector<std::string> ports{"QelF0001:192.0.2.2", "QelF0001", "QelF0002", "QelF0002"};
    EXPECT_EQ(SystemsNamed(ports, "QelF0001"), (std::vector<std::size_t>{1}));
    EXPECT_EQ(SystemsNamed(ports, "QelF0001:192.0.2.2"), (std::vector<std::size_t>{0}));
    EXPECT_EQ(SystemsNamed(ports, "QelF0002"), (std::vector<std::size_t>{2, 3}));
}

TEST(SystemSelection, EthernetAddressOfAPortName) {
    EXPECT_EQ(EthernetAddressOf("1234:192.168.1.10"), "192.168.1.10");
    EXPECT_EQ(EthernetAddressOf("1234:192.168.1.10-1"), "192.168.1.10");
    EXPECT_EQ(EthernetAddressOf("12:34:192.168.1.10-12"), "192.168.1.10");
    EXPECT_EQ(EthernetAddressOf(":192.168.1.11"), "192.168.1.11");
}

// The systems a scan lists as ListedSystem records: Ethernet ones carry
// their address.
std::vector<ListedSystem> Listed(const std::vector<std::string>& ports) {
    std::vector<ListedSystem> listed;
    for (const std::string& port : ports) {
        const bool ethernet = port.find('.') != std::string::npos;
        listed.push_back({port, ethernet ? EthernetAddressOf(port) : std::string()});
    }
    return listed;
}

struct PickCase {
    const char* what;
    std::vector<std::string> names;                   // empty: --all
    std::vector<std::pair<std::size_t, bool>> picks;  // index, refused
    std::string error;                                // the error's code; empty: none
    std::size_t warnings = 0;
};

void ExpectPicks(const std::vector<std::string>& ports, const std::vector<PickCase>& cases) {
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.what);
        const SystemChoice choice =
            c.names.empty() ? ChooseAllSystems(Listed(ports)) : ChooseNamedSystems(Listed(ports), c.names);
        std::vector<std::pair<std::size_t, bool>> picks;
        for (const SystemPick& pick : choice.picks) picks.emplace_back(pick.index, !pick.refusal.empty());
        EXPECT_EQ(picks, c.picks);
        EXPECT_EQ(choice.error ? choice.error->code : std::string(), c.error);
        EXPECT_EQ(choice.warnings.size(), c.warnings);
    }
}

// A unit whose answer came twice is one unit to -s and to --all, taken by
// its first listing; other port names with its serial number are not.
TEST(SystemSelection, OneUnitListedTwiceIsTakenOnceByItsFirstName) {
    ExpectPicks(kPorts, {
                            {"its serial number", {"1234"}, {{0, false}}, ""},
                            {"its second listing", {"1234:192.168.1.10-1"}, {{0, false}}, ""},
                            {"both listings", {"1234:192.168.1.10-1", "1234"}, {{0, false}}, ""},
                            {"with another", {"12345", "1234"}, {{5, false}, {0, false}}, ""},
                            {"--all", {}, {{0, false}, {2, false}, {3, false}, {4, false}, {5, false}}, ""},
                        });
    // The same serial number at another address may be another unit, or
    // the same one reached otherwise: never guessed.
    const std::vector<std::string> elsewhere{"1234:192.168.1.10", "1234:192.168.1.10-1", "1234:10.0.0.9"};
    ExpectPicks(elsewhere, {
                               {"serial number at two addresses", {"1234"}, {}, "ambiguous"},
                               {"both named", {"1234:192.168.1.10-1", "1234:10.0.0.9"}, {}, "same-unit"},
                               {"--all", {}, {{0, false}}, "", 1},
                           });
}

// Two serial numbers at one Ethernet address are never run at once: the
// first taken runs, the other is taken and refused.
TEST(SystemSelection, SystemsAtOneAddressRunOneAtATime) {
    const std::vector<std::string> ports{"A:192.0.2.7", "B:192.0.2.7", "C:192.0.2.8", "B:192.0.2.7-1", "QelF1"};
    ExpectPicks(ports, {
                           {"--all", {}, {{0, false}, {1, true}, {2, false}, {4, false}}, ""},
                           {"named, later one first", {"B", "C", "A"}, {{1, false}, {2, false}, {0, true}}, ""},
                           {"named alone", {"B"}, {{1, false}}, ""},
                       });
    const SystemChoice choice = ChooseNamedSystems(Listed(ports), {"A", "B"});
    ASSERT_EQ(choice.picks.size(), 2u);
    EXPECT_NE(choice.picks[1].refusal.find("A:192.0.2.7 has the same Ethernet address"), std::string::npos)
        << choice.picks[1].refusal;
}

TEST(SystemSelection, NamesThatMeanNoneOrSeveralSayWhy) {
    const struct {
        std::string name;
        std::string code;
        std::vector<std::string> said;
    } cases[] = {
        {"nobody", "no-match", {"No Qel System has the port name or serial number \"nobody\"."}},
        {"", "no-match", {"No Qel System has the port name or serial number \"\"."}},
        {"QelF2", "ambiguous",
         {"2 Qel Systems have the port name or serial number \"QelF2\"; name one by its port name."}},
        {"\x1b[2J", "no-match", {"No Qel System has the port name or serial number \"?[2J\"."}},
        // A name that differs only in case is pointed at what it meant: the
        // serial number, or the whole port name when it matches that.
        {"qel7", "no-match",
         {"No Qel System has the port name or serial number \"qel7\".",
          "Did you mean \"QEL7\"? Names are matched with case."}},
        {"qel7:usb", "no-match",
         {"No Qel System has the port name or serial number \"qel7:usb\".",
          "Did you mean \"QEL7:USB\"? Names are matched with case."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SystemChoice choice = ChooseNamedSystems(Listed({"QelF2", "QelF2", "QEL7:USB"}), {"QEL7", c.name});
        EXPECT_TRUE(choice.picks.empty());
        ASSERT_TRUE(choice.error.has_value());
        EXPECT_EQ(choice.error->code, c.code);
        std::vector<std::string> lines{""};
        lines.insert(lines.end(), c.said.begin(), c.said.end());
        EXPECT_EQ(choice.error->lines, lines);
    }
}

// Every name that would match but for case is offered, each once.
TEST(SystemSelection, ANoMatchOffersEveryNameThatDiffersOnlyInCase) {
    const std::vector<std::string> ports{"QelF0001:192.0.2.2", "QelF0001", "QELF0001:USB", "QelF0002"};
    const SystemChoice choice = ChooseNamedSystems(Listed(ports), {"qelf0001"});
    ASSERT_TRUE(choice.error.has_value());
    EXPECT_EQ(choice.error->lines,
              (std::vector<std::string>{"", "No Qel System has the port name or serial number \"qelf0001\".",
                                        "Did you mean \"QelF0001\" or \"QELF0001\"? Names are matched with case."}));
}

}  // namespace
