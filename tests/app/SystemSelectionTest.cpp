// -s: which found systems a name means, and what is said when it is not
// exactly one.
#include "SystemSelection.h"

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
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        EXPECT_EQ(ChooseNamedSystem(out, kPorts, c.name), c.number) << "name '" << c.name << "'";
        EXPECT_EQ(out.str(), c.said) << "name '" << c.name << "'";
    }
}

}  // namespace
