// What the console says before a scan about the inputs of that scan it has
// to leave out: a file of SuperSpeed USB ids that is ignored, wholly or in
// part, and a port named with --serial-port that the serial transport will
// not probe. Either would otherwise end in "Cannot find system to upgrade"
// with the reason only in the log. The library answers the reasons (the id
// list's load, the serial port list's own test); the console says them, one
// warning line each, whatever the log's level.
//
// Called on the session's thread before the scan; reads files, the
// environment and the host's port list, opens no device. No state.
#pragma once

#include <string>
#include <vector>

#include "app/CommandLine.h"

// One "Warning: ..." line per input left out; none when all are usable.
std::vector<std::string> ScanInputWarnings(const CommandLine& cmd);
