// An EEPROM table entry's name as the table stores it: eight bytes, the
// unused ones zero.
#pragma once

#include <string>

namespace QelTest {

inline std::string PaddedName(std::string text) {
    text.resize(8, '\0');
    return text;
}

}  // namespace QelTest
