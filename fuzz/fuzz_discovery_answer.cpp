// One discovery answer datagram, up to and beyond the 1560 bytes a real one
// may hold, without a terminating zero: the parser must stay within it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "transports/ethernet/EnetDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Qel::DiscoveredUnit unit = Qel::ParseDiscoveryAnswer(std::span<const std::uint8_t>(data, size));
    // Values come from single lines: never longer than the datagram, never
    // holding a line feed.
    if (unit.serial_number.size() > size || unit.requested_ip.size() > size) std::abort();
    if (unit.serial_number.find('\n') != std::string::npos) std::abort();
    if (unit.requested_ip.find('\n') != std::string::npos) std::abort();
    return 0;
}
