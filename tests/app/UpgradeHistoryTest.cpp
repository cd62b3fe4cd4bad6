// The upgrade history: where it lives, that it grows by one whole JSON line
// per run, that nothing planted at its name can redirect it or hold the run,
// and that it keeps a bounded size however many writers share it.
#include "app/UpgradeHistory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/NetNs.h"

namespace {

std::vector<std::string> FileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Sets an environment variable for one scope (tests in this program run one
// at a time).
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(UpgradeHistory, DefaultPathFollowsXdgStateHomeOrHome) {
    struct Case {
        const char* state;
        const char* home;
        std::string path;
    } cases[] = {
        {"/s", "/h", "/s/qel_fw_upgrade/history.jsonl"},
        {nullptr, "/h", "/h/.local/state/qel_fw_upgrade/history.jsonl"},
        {"", "/h", "/h/.local/state/qel_fw_upgrade/history.jsonl"},
        {"relative/state", "/h", "/h/.local/state/qel_fw_upgrade/history.jsonl"},  // must be absolute
    };
    for (const auto& c : cases) {
        ScopedEnv state("XDG_STATE_HOME", c.state);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(UpgradeHistory::DefaultPath(), c.path);
    }
}

TEST(UpgradeHistory, AppendsOneLinePerEntryInAPrivateFolder) {
    QelTest::TempDir dir;
    const std::string folder = dir.Path() + "/state/qel_fw_upgrade";
    const std::string path = folder + "/history.jsonl";
    for (int run = 0; run < 3; ++run) {
        Json entry;
        entry["run"] = run;
        entry["port"] = "QEL\n1";  // a line end inside a value stays escaped
        ASSERT_FALSE(UpgradeHistory::Append(path, entry).has_value());
    }
    const auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 3u);
    for (int run = 0; run < 3; ++run) EXPECT_EQ(nlohmann::json::parse(lines[run])["run"], run);

    struct stat status {};
    ASSERT_EQ(stat(folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Each is refused with a reason and leaves the target untouched; none hangs.
TEST(UpgradeHistory, RefusesWhatCouldRedirectOrHoldIt) {
    QelTest::TempDir dir;
    const std::string target = dir.Path() + "/target";
    { std::ofstream(target) << "keep\n"; }
    struct Case {
        const char* what;
        std::function<std::string(const std::string& root)> plant;  // returns the history path
    } cases[] = {
        {"the file is a symbolic link",
         [&](const std::string& root) {
             mkdir((root + "/q").c_str(), 0700);
             symlink(target.c_str(), (root + "/q/history.jsonl").c_str());
             return root + "/q/history.jsonl";
         }},
        {"the folder is a symbolic link",
         [&](const std::string& root) {
             mkdir((root + "/real").c_str(), 0700);
             symlink((root + "/real").c_str(), (root + "/q").c_str());
             return root + "/q/history.jsonl";
         }},
        {"the file is a FIFO",
         [&](const std::string& root) {
             mkdir((root + "/q").c_str(), 0700);
             mkfifo((root + "/q/history.jsonl").c_str(), 0600);
             return root + "/q/history.jsonl";
         }},
        {"the folder is writable by others",
         [&](const std::string& root) {
             mkdir((root + "/q").c_str(), 0700);
             chmod((root + "/q").c_str(), 0777);
             return root + "/q/history.jsonl";
         }},
        {"the folder is a file",
         [&](const std::string& root) {
             std::ofstream(root + "/q") << "x";
             return root + "/q/history.jsonl";
         }},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string root = dir.Path() + "/case" + std::to_string(k++);
        ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
        const std::string path = c.plant(root);
        Json entry;
        entry["run"] = 1;
        const auto failure = UpgradeHistory::Append(path, entry);
        ASSERT_TRUE(failure.has_value());
        EXPECT_FALSE(failure->empty());
        EXPECT_EQ(failure->find('\n'), std::string::npos) << "one line";
        EXPECT_EQ(FileLines(target), std::vector<std::string>{"keep"});
    }
}

// Another program holding the lock for ever costs this entry, after a
// bounded wait, with a reason; the entry goes in once the lock is free.
TEST(UpgradeHistory, ALockHeldElsewhereCostsTheEntryNotTheRun) {
    QelTest::TempDir dir;
    const std::string path = dir.Path() + "/q/history.jsonl";
    Json first;
    first["run"] = 0;
    ASSERT_FALSE(UpgradeHistory::Append(path, first).has_value());
    // A lock of its own open file, as another process would hold it.
    const int holder = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);

    UpgradeHistory::Limits limits;
    limits.lock_wait = std::chrono::milliseconds(50);
    Json second;
    second["run"] = 1;
    const auto failure = UpgradeHistory::Append(path, second, limits);
    ASSERT_TRUE(failure.has_value());
    EXPECT_NE(failure->find("locked"), std::string::npos) << *failure;
    EXPECT_EQ(FileLines(path).size(), 1u);

    close(holder);
    ASSERT_FALSE(UpgradeHistory::Append(path, second, limits).has_value());
    EXPECT_EQ(FileLines(path).size(), 2u);
}

// A line an earlier writer left unfinished (a full disk, a killed run) is
// kept as it is; the next entry starts on a line of its own.
TEST(UpgradeHistory, AnEntryAfterAPartialLineStartsOnALineOfItsOwn) {
    QelTest::TempDir dir;
    const std::string path = dir.Path() + "/q/history.jsonl";
    Json first;
    first["run"] = 0;
    ASSERT_FALSE(UpgradeHistory::Append(path, first).has_value());
    { std::ofstream(path, std::ios::app) << "{\"run\":1,\"port\":\"QE"; }
    Json third;
    third["run"] = 2;
    ASSERT_FALSE(UpgradeHistory::Append(path, third).has_value());

    const auto lines = FileLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(nlohmann::json::parse(lines[0])["run"], 0);
    EXPECT_EQ(lines[1], "{\"run\":1,\"port\":\"QE");
    EXPECT_EQ(nlohmann::json::parse(lines[2])["run"], 2);
}

// Past the rotation size the file moves to history.jsonl.1, replacing the
// one before (a link planted there is replaced, never followed), and a fresh
// file with the same rules takes the next entries.
TEST(UpgradeHistory, RotatesToASingleOlderFile) {
    QelTest::TempDir dir;
    const std::string folder = dir.Path() + "/q";
    const std::string path = folder + "/history.jsonl";
    const std::string target = dir.Path() + "/target";
    { std::ofstream(target) << "keep\n"; }
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(symlink(target.c_str(), (path + ".1").c_str()), 0);

    UpgradeHistory::Limits limits;
    limits.rotation_bytes = 200;
    for (int run = 0; run < 7; ++run) {
        Json entry;
        entry["run"] = run;
        entry["pad"] = std::string(40, 'x');  // 61 bytes a line: three to a file
        ASSERT_FALSE(UpgradeHistory::Append(path, entry, limits).has_value());
    }
    const auto runs = [](const std::string& file) {
        std::vector<int> found;
        for (const std::string& line : FileLines(file)) found.push_back(nlohmann::json::parse(line)["run"]);
        return found;
    };
    EXPECT_EQ(runs(path + ".1"), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(runs(path), std::vector<int>{6});
    EXPECT_EQ(FileLines(target), std::vector<std::string>{"keep"});
    for (const std::string& file : {path, path + ".1"}) {
        struct stat status {};
        ASSERT_EQ(lstat(file.c_str(), &status), 0) << file;
        EXPECT_TRUE(S_ISREG(status.st_mode)) << file;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
    }
}

// Writers in separate processes rotating one small history between them:
// every line of both files is one whole entry, and neither file passes the
// rotation size, so no entry went to a file that was already rotated away.
TEST(UpgradeHistory, WritersSideBySideKeepWholeLinesAcrossRotations) {
    QelTest::TempDir dir;
    const std::string path = dir.Path() + "/q/history.jsonl";
    UpgradeHistory::Limits limits;
    limits.rotation_bytes = 1000;
    constexpr int kWriters = 8;
    constexpr int kEntries = 25;
    std::vector<pid_t> children;
    for (int writer = 0; writer < kWriters; ++writer) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int failures = 0;
            for (int k = 0; k < kEntries; ++k) {
                Json entry;
                entry["writer"] = writer;
                entry["entry"] = k;
                entry["pad"] = std::string(30, 'x');
                if (UpgradeHistory::Append(path, entry, limits).has_value()) ++failures;
            }
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (const std::string& file : {path, path + ".1"}) {
        struct stat status {};
        ASSERT_EQ(stat(file.c_str(), &status), 0) << file;
        EXPECT_LE(static_cast<std::uint64_t>(status.st_size), limits.rotation_bytes) << file;
        const auto lines = FileLines(file);
        EXPECT_FALSE(lines.empty()) << file;
        for (const std::string& line : lines) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            ASSERT_FALSE(entry.is_discarded()) << file << ": " << line;
            EXPECT_EQ(entry["pad"], std::string(30, 'x'));
        }
    }
}

}  // namespace
