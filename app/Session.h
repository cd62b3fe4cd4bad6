// The session stages that follow the command line: scan, choice, identity and
// the upgrade or verify run. `image_text` is the checked MCS image an upgrade
// run streams (unused by query and verify runs). Returns the process exit code.
#pragma once

#include "CommandLine.h"

#include <iosfwd>
#include <string>

int RunSession(const CommandLine& cmd, std::ostream& out, const std::string& image_text);
