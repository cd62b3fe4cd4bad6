/*
 * Runs discovery over the candidates one at a time on a single manager and gives repeated names a
 * suffix; the manager is disconnected after every candidate, whether or not it opened.
 */
#include "records/SystemProbe.h"

namespace Qel {

std::vector<ProbedUnit> ProbeSystems(IConnectionManager& manager, const std::vector<ProbeCandidate>& candidates,
                                     const IdentifySystem& identify) {
    std::vector<ProbedUnit> found;
    for (std::size_t k = 0; k < candidates.size(); ++k) {
        const ProbeCandidate& candidate = candidates[k];
        candidate.open();
        if (manager.IsOpen() && identify) {
            std::optional<std::string> port = candidate.port_name;
            if (candidate.name_from_device) port = candidate.name_from_device();
            // A unit whose name came back empty, or whose connection is no longer open after the
            // name was read, is skipped and not returned.
            if (port && manager.IsOpen()) {
                QELSystem system(&manager, *port);
                identify(system);
                const bool listed = system.Controller().IsValid() || system.Synthesiser().IsValid();
                if (listed) {
                    // A name already listed gets the first free suffix:
                    // the second unit of a name is "-1", a third "-2", so
                    // that every listed name stays one unit's.
                    auto taken = [&found](const std::string& name) {
                        for (const ProbedUnit& earlier : found) {
                            if (earlier.listed && earlier.system.PortName() == name) return true;
                        }
                        return false;
                    };
                    std::string name = *port;
                    // Only listed systems reserve names: with "A" and "A-1" already listed, a
                    // third "A" tries "A", then "A-1", and takes "A-2".
                    for (std::size_t n = 1; taken(name); ++n) name = *port + "-" + std::to_string(n);
                    system.PortName() = name;
                }
                // Units that opened and got a name are kept even when not listed, with their name
                // unchanged and their candidate index, so ListedUnits can map them.
                found.push_back({std::move(system), k, listed});
            }
        }
        manager.Disconnect();
    }
    return found;
}

std::optional<std::string> ReadSerialNumber(IConnectionManager& manager) {
    HostReport request(0x13, HostReport::Read, 0);
    request.LEN = 16;
    const DeviceReport answer = manager.SendAndWait(request);
    // An incomplete answer yields no name, which leaves the unit out of ProbeSystems' result.
    if (!answer.IsComplete()) return std::nullopt;
    return answer.PayloadText();
}

}  // namespace Qel
