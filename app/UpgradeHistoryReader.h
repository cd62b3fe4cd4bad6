// Reading the upgrade history back (--history): the last records of the
// user's history file (UpgradeHistory.h), oldest first, read with the
// writer's care: the folder must be a real folder of the user's that nobody
// else may write to, and the file a regular file of the user's, opened
// relative to it without following a symbolic link and without blocking (a
// FIFO planted under the name is refused, not waited on). A line that is not
// one JSON object (cut short by a crash, damaged) is skipped and counted.
// When the file holds fewer records than asked for, the rotated file before
// it (the same name with ".1") is read too, under the same rules.
//
// No state; any thread. Failure never throws: ReadLast answers the reason.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "app/JsonRecords.h"

namespace UpgradeHistory {

struct ReadRecords {
    std::vector<Json> records;  // oldest first, at most the count asked for
    std::size_t damaged = 0;    // lines skipped in the files read
    bool found = false;         // a history file was there
};

// The last `count` records of the history at `path` into `read`. Empty on
// success (a history that was never written is a success with no records),
// otherwise why it cannot be read.
std::optional<std::string> ReadLast(const std::string& path, std::size_t count, ReadRecords& read);

}  // namespace UpgradeHistory
