// How a USB benchmark gets into its emulated test bed: the program runs
// itself again under the umockdev preload. Header only.
#pragma once

#include <cstdio>
#include <string>

#include "sim/usb/RunUsb.h"

namespace QelBench {

// Call when the preload is missing: replaces the process with the program
// run again under the preload, and returns only when that failed, having
// said why on standard error. Returns the exit status for that case.
inline int RerunUnderUmockdev(char** argv, const char* program) {
    std::string error;
    QelSim::RerunWithUmockdevPreload(argv, error);
    std::fprintf(stderr, "%s: %s\n", program, error.c_str());
    return 1;
}

}  // namespace QelBench
