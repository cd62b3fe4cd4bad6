// The memory area the transfer tests move: its 16-byte identifier, and the
// name a TFTP server knows that area by (the identifier in lower-case hex).
#pragma once

#include <cstdint>

namespace QelTest {

inline constexpr std::uint8_t kTransferIdentifier[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
inline constexpr const char* kTransferFile = "00112233445566778899aabbccddeeff";

}  // namespace QelTest
