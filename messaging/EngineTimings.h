// EngineTimings: the waits the connection-manager engine runs every message
// and every disconnection by, whatever carries them. Each transport's own
// timings build on it and set the product's values for that transport, in
// the order of the fields below; tests shorten them.
//
// A plain value: copied into the engine when a manager is built, never
// changed afterwards, so it needs no lock.
#pragma once

#include <chrono>
#include <cstdint>

namespace Qel {

struct EngineTimings {
    std::int64_t send_timeout_ms = 500;       // allowed to write one message
    std::int64_t response_timeout_ms = 2000;  // from the end of the write to a complete answer
    std::int64_t retention_ms = 30000;        // age at which a finished message leaves the list
    // How often Disconnect looks whether the answers it waits for have come.
    std::chrono::milliseconds disconnect_poll{25};
};

}  // namespace Qel
