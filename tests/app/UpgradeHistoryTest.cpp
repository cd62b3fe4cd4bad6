// The upgrade history: where it lives, that it grows by one whole JSON line
// per run, and that nothing planted at its name can redirect it or hold the
// run.
#include "app/UpgradeHistory.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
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

}  // namespace
