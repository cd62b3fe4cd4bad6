// SystemProbe: what every transport's Discover runs over the units it can
// reach: open each unit, learn its port name (from the discovery, or from
// the device once open), identify it, keep the systems whose controller or
// synthesiser is valid, give a repeated port name a "-N" suffix, disconnect;
// and remember which unit each listed port name names, so that Connect with
// that name opens that unit and no other.
//
// The identity step is handed in (the connection list gives each manager
// the identity query), so transports depend on neither the identity query,
// the hardware database nor EEPROM code. Everything runs on the discovering
// (controlling) thread; ListedUnits has no lock. A unit that does not open,
// or whose name cannot be read, is not listed.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "messaging/IConnectionManager.h"
#include "records/QELSystem.h"

namespace Qel {

struct ProbeCandidate {
    // Connects the manager to this unit and to no other; the manager is
    // closed when it runs, and IsOpen tells afterwards whether it worked.
    std::function<void()> open;
    // The record's port name, unless read from the device.
    std::string port_name;
    // Asked once the connection is open, for transports that learn the name
    // from the device itself; an empty answer leaves the unit unlisted.
    std::function<std::optional<std::string>()> name_from_device;
};

// A unit that opened and got a name.
struct ProbedUnit {
    QELSystem system;
    std::size_t candidate = 0;  // the candidate it was found on
    // Its controller or synthesiser is valid: the system is worth listing,
    // and its port name is unique among the listed ones.
    bool listed = false;
};

// Probes the candidates in order on `manager` (closed on entry and on
// return) and returns every unit that opened and got a name, in the same
// order. Without an identity step nothing is listed.
std::vector<ProbedUnit> ProbeSystems(IConnectionManager& manager, const std::vector<ProbeCandidate>& candidates,
                                     const IdentifySystem& identify);

// The unit's serial number (report 0x13, 16 bytes) read over the open
// connection, for transports whose discovery names a unit by it; empty when
// the unit gave no complete answer.
std::optional<std::string> ReadSerialNumber(IConnectionManager& manager);

// The units behind the port names of a transport's last discovery.
template <class Unit>
class ListedUnits {
public:
    // Probes one candidate per unit, `candidate(unit)`, forgets the names of
    // the previous discovery and remembers the unit behind each name: a
    // listed system's name names its unit; the name of a unit that was not
    // listed, when no listed system has it, the last unit that had it.
    // Returns the listed systems in unit order.
    template <class MakeCandidate>
    std::vector<QELSystem> Probe(IConnectionManager& manager, const std::vector<Unit>& units, MakeCandidate candidate,
                                 const IdentifySystem& identify) {
        std::vector<ProbeCandidate> candidates;
        candidates.reserve(units.size());
        for (const Unit& unit : units) candidates.push_back(candidate(unit));
        units_.clear();
        std::vector<ProbedUnit> probed = ProbeSystems(manager, candidates, identify);
        for (const ProbedUnit& found : probed) {
            if (!found.listed) units_.insert_or_assign(found.system.PortName(), units[found.candidate]);
        }
        std::vector<QELSystem> systems;
        for (ProbedUnit& found : probed) {
            if (!found.listed) continue;
            units_.insert_or_assign(found.system.PortName(), units[found.candidate]);
            systems.push_back(std::move(found.system));
        }
        return systems;
    }

    // The unit `port` named in the last discovery; null when it named none.
    const Unit* Find(const std::string& port) const {
        const auto found = units_.find(port);
        return found != units_.end() ? &found->second : nullptr;
    }

private:
    std::map<std::string, Unit> units_;
};

}  // namespace Qel
