// The session stages that follow the command line: scan, choice, identity and
// the upgrade or verify run. `image` is the checked MCS image's data an
// upgrade run sends (unused by query and verify runs). Returns the process
// exit code.
#pragma once

#include "CommandLine.h"

#include <iosfwd>

namespace Qel {
class McsImageData;
}

int RunSession(const CommandLine& cmd, std::ostream& out, const Qel::McsImageData& image);
