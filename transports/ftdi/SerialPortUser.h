// SerialPortUser: whether some program is using a serial port node (such as
// the /dev/ttyUSBn the kernel's ftdi_sio driver makes for an FTDI chip), so
// that the chip is left alone instead of having that driver detached under
// the program's feet.
//
// A port is in use when any process has the node open (looked for the way
// fuser does: every /proc/PID/fd entry that is the same file or the same
// character device), or when a UUCP-style lock file LCK..NAME in the lock
// folder names a process that still runs (one that cannot be read counts as
// held). Processes whose descriptors this user may not read are not seen,
// as with fuser.
// Threads: any; reads /proc and the lock folder on the caller's thread.
// Failure: a node that cannot be looked at is not reported as in use.
#pragma once

#include <optional>
#include <string>

namespace Qel {

inline constexpr const char* kSerialLockFolder = "/run/lock";

// Who uses `node`, as text for a log line ("process 1234 (minicom)", "lock
// file /run/lock/LCK..ttyUSB0 of process 1234"); nothing when no one does.
std::optional<std::string> SerialPortUser(const std::string& node, const std::string& lock_folder = kSerialLockFolder);

}  // namespace Qel
