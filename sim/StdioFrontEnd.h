// Serves a Device over a pair of file descriptors: host bytes are read from
// one, the device's answers written to the other when the pacing lets them
// leave (at once when unpaced). Runs on the caller's thread until end of
// input; answers still due then are written first.
#pragma once

#include "sim/Device.h"
#include "sim/Pacing.h"

namespace QelSim {

// 0 at end of input, 1 when reading or writing fails.
int RunStdio(Device& device, int in_fd, int out_fd, const Pacing& pacing = {});

}  // namespace QelSim
