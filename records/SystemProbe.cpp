#include "records/SystemProbe.h"

namespace Qel {

std::vector<QELSystem> ProbeSystems(IConnectionManager& manager, const std::vector<ProbeCandidate>& candidates,
                                    const IdentifySystem& identify) {
    std::vector<QELSystem> systems;
    for (const ProbeCandidate& candidate : candidates) {
        manager.Connect(candidate.connect_string);
        if (manager.IsOpen() && identify) {
            std::optional<std::string> port = candidate.port_name;
            if (candidate.name_from_device) port = candidate.name_from_device();
            if (port && manager.IsOpen()) {
                QELSystem system(&manager, *port);
                identify(system);
                if (system.Controller().IsValid() || system.Synthesiser().IsValid()) {
                    std::size_t same = 0;
                    for (const QELSystem& earlier : systems) {
                        if (earlier.PortName() == *port) ++same;
                    }
                    if (same > 0) system.PortName() += "-" + std::to_string(same);
                    systems.push_back(std::move(system));
                }
            }
        }
        manager.Disconnect();
    }
    return systems;
}

}  // namespace Qel
