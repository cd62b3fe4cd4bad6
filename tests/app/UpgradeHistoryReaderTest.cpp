// The history read back (--history): the last records, oldest first, across
// the rotated file only when more are asked for; damaged lines skipped and
// counted; nothing planted at its name is followed or waited on; and the
// table an operator reads.
#include "app/UpgradeHistoryReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "app/TextReporter.h"
#include "tests/support/NetNs.h"

namespace {

std::string Record(int run) {
    return R"({"time":"2026-01-0)" + std::to_string(run) + R"(T10:00:00Z","mode":"upgrade","run":)" +
           std::to_string(run) + "}";
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<int> Runs(const UpgradeHistory::ReadRecords& read) {
    std::vector<int> runs;
    for (const Json& record : read.records) runs.push_back(record.value("run", -1));
    return runs;
}

class HistoryReader : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = dir_.Path() + "/qel_fw_upgrade";
        ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
        path_ = folder_ + "/history.jsonl";
    }
    QelTest::TempDir dir_;
    std::string folder_;
    std::string path_;
};

TEST_F(HistoryReader, TheLastRecordsOldestFirstWithDamagedLinesCounted) {
    // A line cut short by a crash, one that is JSON but no record, one far
    // too long, and a last line without its end.
    WriteText(path_, Record(1) + "\n{\"time\":\"2026-01-02T\n" + Record(2) + "\n[1,2]\n\n" + std::string(2 << 20, 'x') +
                         "\n" + Record(3) + "\n" + Record(4));
    UpgradeHistory::ReadRecords read;
    ASSERT_FALSE(UpgradeHistory::ReadLast(path_, 20, read).has_value());
    EXPECT_TRUE(read.found);
    EXPECT_EQ(Runs(read), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(read.damaged, 3u);

    ASSERT_FALSE(UpgradeHistory::ReadLast(path_, 2, read).has_value());
    EXPECT_EQ(Runs(read), (std::vector<int>{3, 4}));
}

// The rotated file holds older records; it is read only when the current
// one has too few, so a planted link there costs nothing until then.
TEST_F(HistoryReader, TheRotatedFileIsReadOnlyWhenMoreAreAskedFor) {
    WriteText(path_, Record(3) + "\n" + Record(4) + "\n");
    ASSERT_EQ(symlink("/etc/passwd", (path_ + ".1").c_str()), 0);
    UpgradeHistory::ReadRecords read;
    ASSERT_FALSE(UpgradeHistory::ReadLast(path_, 2, read).has_value());
    EXPECT_EQ(Runs(read), (std::vector<int>{3, 4}));
    EXPECT_TRUE(UpgradeHistory::ReadLast(path_, 3, read).has_value());

    ASSERT_EQ(unlink((path_ + ".1").c_str()), 0);
    WriteText(path_ + ".1", Record(1) + "\n" + Record(2) + "\n");
    ASSERT_FALSE(UpgradeHistory::ReadLast(path_, 3, read).has_value());
    EXPECT_EQ(Runs(read), (std::vector<int>{2, 3, 4}));
}

TEST_F(HistoryReader, NothingPlantedAtItsNameIsFollowedOrWaitedOn) {
    UpgradeHistory::ReadRecords read;
    ASSERT_FALSE(UpgradeHistory::ReadLast(path_, 20, read).has_value()) << "a missing history is no error";
    EXPECT_FALSE(read.found);
    EXPECT_TRUE(read.records.empty());

    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string said;
    } cases[] = {
        {"symbolic link", [&] { ASSERT_EQ(symlink("/etc/passwd", path_.c_str()), 0); }, path_},
        {"FIFO", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, "is not a regular file"},
        {"open folder", [&] { ASSERT_EQ(chmod(folder_.c_str(), 0777), 0); }, "is writable by other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path_.c_str());
        ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
        c.plant();
        const auto failure = UpgradeHistory::ReadLast(path_, 20, read);
        ASSERT_TRUE(failure.has_value());
        EXPECT_NE(failure->find(c.said), std::string::npos) << *failure;
    }
}

TEST(HistoryTable, OneRowPerRecordWithDeviceTextMadeSafe) {
    std::ostringstream out;
    std::ostringstream chatter;
    TextReporter reporter(out, chatter, true);
    std::vector<Json> records{
        Json::parse(R"({"time":"2026-01-01T10:00:00Z","mode":"upgrade","port":"QEL1:192.0.2.2","result":"ok",
                       "errors":[],"before":{"controller":{"version":"2.7.513"}},
                       "after":{"controller":{"version":"2.8.0"}},"image":{"path":"/lab/fw-2.8.0.mcs"}})"),
        Json::parse(R"({"time":"2026-01-02T10:00:00Z","mode":"verify","port":"QEL\u001b[2J","result":"failed",
                       "errors":["crc-error","timed-out"],"before":null,"after":null,"image":null})"),
    };
    reporter.History(records);
    EXPECT_EQ(out.str(),
              "Time                  Mode     Port            Result              Before   After  Image\n"
              "2026-01-01T10:00:00Z  upgrade  QEL1:192.0.2.2  ok                  2.7.513  2.8.0  fw-2.8.0.mcs\n"
              "2026-01-02T10:00:00Z  verify   QEL?[2J         failed (crc-error)  -        -      -\n");
}

}  // namespace
