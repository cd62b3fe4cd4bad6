/*
 * Reads back the newest history records. ReadLast checks the folder, then ReadFile streams the
 * newest file through a LastRecords window that keeps only the last valid JSON objects and adds
 * damaged lines to the caller's count. When that file yields fewer records than asked for, a
 * second window for the remainder reads the ".1" file, and its records go in front, so the result
 * runs oldest first. Either file being present sets found.
 */
#include "app/UpgradeHistoryReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace UpgradeHistory {

namespace {

// No entry the writer makes comes near this; a longer line is damage.
constexpr std::size_t kLongestLine = 1 << 20;

// Owns one descriptor and closes it when it goes out of scope. Copying is deleted so that no
// second owner closes it again; a negative value owns nothing.
class OpenedFd {
public:
    explicit OpenedFd(int fd) : fd_(fd) {}
    ~OpenedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenedFd(const OpenedFd&) = delete;
    OpenedFd& operator=(const OpenedFd&) = delete;
    int Get() const { return fd_; }

private:
    int fd_;
};

std::string FailureOf(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Keeps the last `count` records of the lines read, counting the damaged
// ones.
class LastRecords {
public:
    LastRecords(std::size_t count, std::size_t& damaged) : count_(count), damaged_(damaged) {}

    void Line(const std::string& line, bool too_long) {
        // Blank lines are skipped without counting as damage. An overlong line is damaged without
        // being parsed. parse with exceptions off turns bad text into a discarded value, which is
        // not an object.
        if (line.empty() && !too_long) return;
        Json record;
        if (!too_long) record = Json::parse(line, nullptr, false);
        if (too_long || !record.is_object()) {
            ++damaged_;
            return;
        }
        records_.push_back(std::move(record));
        if (records_.size() > count_) records_.pop_front();
    }

    std::deque<Json>& Records() { return records_; }

private:
    const std::size_t count_;
    std::size_t& damaged_;
    std::deque<Json> records_;
};

// Reads the file `name` of the open folder `dir` into `last`. Sets `found`
// when it is there; empty on success or when it is missing.
std::optional<std::string> ReadFile(int dir, const std::string& path, const std::string& name, LastRecords& last,
                                    bool& found) {
    const OpenedFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0) {
        // A missing file is a success that leaves found unset.
        if (errno == ENOENT) return std::nullopt;
        return FailureOf(path);
    }
    struct stat status {};
    if (::fstat(file.Get(), &status) != 0) return FailureOf(path);
    if (!S_ISREG(status.st_mode)) return path + " is not a regular file";
    if (status.st_uid != ::geteuid()) return path + " belongs to another user";
    found = true;

    std::string line;
    bool too_long = false;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return FailureOf(path);
        if (got == 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (c == '\n') {
                last.Line(line, too_long);
                line.clear();
                too_long = false;
            } else if (line.size() < kLongestLine) {
                line.push_back(c);
            } else {
                too_long = true;
            }
        }
    }
    // A last line without its end: a record whose writing was cut short
    // does not parse and counts as damaged.
    last.Line(line, too_long);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ReadLast(const std::string& path, std::size_t count, ReadRecords& read) {
    // Resets the output so that damaged and found from an earlier call do not carry over.
    read = {};
    if (path.empty()) return std::string("no home folder to keep it in");
    const std::size_t slash = path.rfind('/');
    // For "/history.jsonl" the slash is at 0, so the folder is "/" and the name is
    // "history.jsonl".
    const std::string folder = slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);

    const OpenedFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) {
        // A missing folder means no history was ever written: a success with no records.
        if (errno == ENOENT) return std::nullopt;
        return FailureOf(folder);
    }
    struct stat folder_status {};
    if (::fstat(dir.Get(), &folder_status) != 0) return FailureOf(folder);
    if (folder_status.st_uid != ::geteuid()) return folder + " belongs to another user";
    if ((folder_status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return folder + " is writable by other users";

    LastRecords newest(count, read.damaged);
    if (auto failure = ReadFile(dir.Get(), path, name, newest, read.found)) return failure;
    std::deque<Json>& records = newest.Records();
    // With count 10 and 4 records in the newest file, the older window takes the last 6 of the
    // ".1" file. Both windows add to the same read.damaged.
    if (records.size() < count) {
        LastRecords older(count - records.size(), read.damaged);
        if (auto failure = ReadFile(dir.Get(), path + ".1", name + ".1", older, read.found)) return failure;
        records.insert(records.begin(), older.Records().begin(), older.Records().end());
    }
    read.records.assign(records.begin(), records.end());
    return std::nullopt;
}

}  // namespace UpgradeHistory
