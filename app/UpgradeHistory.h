// UpgradeHistory: the per-user record of past upgrade and verify runs, one
// JSON object per line appended to
// $XDG_STATE_HOME/qel_fw_upgrade/history.jsonl (XDG_STATE_HOME when it is an
// absolute path, else ~/.local/state).
//
// The file is opened so that nobody else can redirect it: the folder is
// created with mode 0700 and must be a real folder (not a symbolic link)
// that belongs to the user and that nobody else may write to; the file is
// opened relative to that folder without following a symbolic link, only
// when it is a regular file of the user's, created with mode 0600, and each
// entry goes out in one write under an exclusive lock, so that runs side by
// side never mix their lines.
//
// The lock is waited for a bounded time only (another program may hold it
// for ever); an entry always starts on a line of its own, even after a line
// that an earlier writer left unfinished; and the file keeps a bounded size:
// an entry that would take it past the rotation size first moves it to
// "history.jsonl.1" (replacing the one before), under the lock, and starts a
// fresh file under the same rules.
//
// No state; any thread. Failure never throws: Append answers the reason in
// one line, and the run goes on (the caller warns once).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/JsonRecords.h"

namespace UpgradeHistory {

// How long an entry waits for another writer's lock, and the size at which
// the file is rotated. The defaults are the product's; tests shorten them.
struct Limits {
    std::chrono::milliseconds lock_wait{2000};
    std::uint64_t rotation_bytes = std::uint64_t{10} << 20;
};

// The history file's path from the environment; empty when neither
// XDG_STATE_HOME nor a home folder is known.
std::string DefaultPath();

// Appends `entry` as one line to the file at `path`, creating its folder
// and the file when they are missing. Empty on success, otherwise why not.
std::optional<std::string> Append(const std::string& path, const Json& entry, const Limits& limits = {});

}  // namespace UpgradeHistory
