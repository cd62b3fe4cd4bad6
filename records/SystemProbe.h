// SystemProbe: the loop every transport's Discover runs over the units it
// can reach: connect, learn the port name (from the discovery, or from the
// device once open), identify, keep the systems whose controller or
// synthesiser is valid, give a repeated port name a "-N" suffix, disconnect.
//
// The identity step is handed in (the connection list gives each manager
// the identity query), so transports depend on neither the identity query,
// the hardware database nor EEPROM code. Runs on the discovering thread;
// a unit that does not open, or whose name cannot be read, is not listed.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "messaging/IConnectionManager.h"
#include "records/QELSystem.h"

namespace Qel {

struct ProbeCandidate {
    std::string connect_string;  // handed to Connect
    std::string port_name;       // the record's port name, unless read from the device
    // Asked once the connection is open, for transports that learn the name
    // from the device itself; an empty answer leaves the unit unlisted.
    std::function<std::optional<std::string>()> name_from_device;
};

// Probes the candidates in order on `manager` (closed on entry and on
// return) and returns the systems worth listing, in the same order. Without
// an identity step nothing is listed.
std::vector<QELSystem> ProbeSystems(IConnectionManager& manager, const std::vector<ProbeCandidate>& candidates,
                                    const IdentifySystem& identify);

}  // namespace Qel
