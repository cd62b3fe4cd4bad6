// Serves a Device on a pseudo-terminal, as a unit on a serial line: the
// host opens the terminal (through the symbolic link given) as it would
// open a serial port, and the system answers on the other side, paced and
// faulted as the SerialOptions say. The link delay and the controller's
// report time (Pacing) come on top of the line's own pace.
//
// Runs on the caller's (main) thread until SIGINT or SIGTERM, or until a
// hang-up fault closes the line; the link is removed either way. Answers 0
// then, 1 when the terminal or the link could not be set up (the reason goes
// to standard error). Once ready it prints one line to standard output:
// "qel_sim: serving SERIAL on LINK (TERMINAL)".
#pragma once

#include "sim/Device.h"
#include "sim/Pacing.h"
#include "sim/serial/SerialOptions.h"

namespace QelSim {

int RunPty(Device& device, const SerialOptions& options, const Pacing& pacing = {});

}  // namespace QelSim
