#pragma once
// InitLogging: configures the process's logging (Boost.Log) from the per-user
// settings file, writing the compiled-in default file first when there is
// none. Called by the thread that creates the ConnectionList, before any
// library thread exists; it takes no lock of its own beyond a process-wide
// once flag, so only the first call in a process does anything.
//
// The settings folder and the log's folder must be the user's own and
// writable by nobody else (see PrivateFolder); the log goes to the user's
// folder "qellog-<uid>" inside the temporary folder unless the settings name
// another. Rotated log files are kept there, ten at most beside the one being
// written (files of earlier runs included, the oldest removed first), unless
// the settings name a Target folder of their own for them.
//
// Failure never reaches the caller: a settings folder that cannot be made, a
// settings file that cannot be read, is too large or too deeply nested, or
// that Boost.Log rejects leaves the logging core switched off, quietly, and
// the program runs on without a log. A folder or log file found unfit (a
// symbolic link, a FIFO, another user's folder, one others can write to),
// which someone may have planted, switches logging off the same way and is
// the one case in which the library prints: one line on standard error,
// "Warning: logging is switched off: " and what was found.

namespace Qel {

void InitLogging();

}  // namespace Qel
