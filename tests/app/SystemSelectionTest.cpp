// -s: which found systems a name means, and what is said when it is not
// exactly one.
#include "app/SystemSelection.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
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
        {"1234", {0, 1}},            // one unit answering twice: ambiguous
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
    std::ostringstream out;
    EXPECT_EQ(ChooseNamedSystem(out, ports, "QelF0001"), 2u);
    EXPECT_EQ(out.str(), "");
}

TEST(SystemSelection, ChoosesOnlyAUniqueMatchAndSaysWhyNot) {
    struct Case {
        std::string name;
        std::size_t number;  // 1-based; 0: none taken
        std::string said;
    } cases[] = {
        {"QEL7", 4, ""},
        {"1234:192.168.1.10-1", 2, ""},
        {"nobody", 0, "\nNo Qel System has the port name or serial number \"nobody\".\n"},
        {"", 0, "\nNo Qel System has the port name or serial number \"\".\n"},
        {"1234", 0, "\n2 Qel Systems have the port name or serial number \"1234\"; name one by its port name.\n"},
        // A name that differs only in case is pointed at what it meant: the
        // serial number, or the whole port name when it matches that.
        {"qel00042", 0,
         "\nNo Qel System has the port name or serial number \"qel00042\".\nDid you mean \"Qel00042\"? Names are "
         "matched with case.\n"},
        {"qel7:usb", 0,
         "\nNo Qel System has the port name or serial number \"qel7:usb\".\nDid you mean \"QEL7:USB\"? Names are "
         "matched with case.\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(ChooseNamedSystem(out, kPorts, c.name), c.number) << "name '" << c.name << "'";
        EXPECT_EQ(out.str(), c.said) << "name '" << c.name << "'";
    }
}

// Every name that would match but for case is offered, each once.
TEST(SystemSelection, ANoMatchOffersEveryNameThatDiffersOnlyInCase) {
    const std::vector<std::string> ports{"QelF0001:192.0.2.2", "QelF0001", "QELF0001:USB", "QelF0002"};
    std::ostringstream out;
    EXPECT_EQ(ChooseNamedSystem(out, ports, "qelf0001"), 0u);
    EXPECT_EQ(out.str(),
              "\nNo Qel System has the port name or serial number \"qelf0001\".\nDid you mean \"QelF0001\" or "
              "\"QELF0001\"? Names are matched with case.\n");
}

}  // namespace
