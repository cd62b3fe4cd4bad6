// The allow-list of SuperSpeed ids: the file format administrators write,
// files that must not be trusted, the environment's extra file, and that
// the udev rules grant access to exactly the ids the program recognises.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "usb/UsbIdList.h"

namespace {

using Qel::UsbId;
using Qel::UsbIdList;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qel-ids-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string File(const std::string& name, const std::string& text) const {
        const std::string file = path_ + "/" + name;
        std::ofstream(file) << text;
        return file;
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

TEST(UsbIdList, IdsAsLsusbShowsThem) {
    struct Case {
        const char* text;
        bool valid;
        UsbId id;
    };
    const Case cases[] = {
        {"1209:0001", true, {0x1209, 0x0001}},
        {"ABCD:ef01", true, {0xABCD, 0xEF01}},
        {"1:2", true, {0x0001, 0x0002}},
        {"12345:0001", false, {}},
        {"1209", false, {}},
        {"1209:", false, {}},
        {":0001", false, {}},
        {"12g9:0001", false, {}},
        {"1209:0001:3", false, {}},
        {"0x1209:0001", false, {}},
        {" 1209:0001", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto id = Qel::ParseUsbId(c.text);
        ASSERT_EQ(id.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(*id, c.id);
        }
    }
    EXPECT_EQ((UsbId{0xABCD, 0x0001}).Text(), "abcd:0001");
}

TEST(UsbIdList, FileLinesCommentsAndBadLines) {
    UsbIdList list;
    std::vector<int> bad;
    list.AddText(
        "# Qel Systems of our lab\n"
        "1209:0001\n"
        "\n"
        "  04b4:00f1   # a second maker's board\r\n"
        "1209:0001\n"
        "not an id\n"
        "1234 5678\n"
        "abcd:1234",
        bad);
    EXPECT_EQ(list.Ids(), (std::vector<UsbId>{{0x04B4, 0x00F1}, {0x1209, 0x0001}, {0xABCD, 0x1234}}));
    EXPECT_EQ(bad, (std::vector<int>{6, 7}));
    EXPECT_TRUE(list.Contains(0x1209, 0x0001));
    EXPECT_FALSE(list.Contains(0x1209, 0x0002));
    EXPECT_FALSE(list.Contains(0x0001, 0x1209));
}

TEST(UsbIdList, FilesThatCannotBeTrustedAddNothingAndSayWhy) {
    TempFolder folder;
    std::string problem;

    UsbIdList list;
    EXPECT_TRUE(list.AddFile(folder.Path() + "/missing", problem)) << problem;
    EXPECT_TRUE(list.AddFile(folder.File("ids", "1209:0001\n"), problem)) << problem;
    EXPECT_TRUE(list.Contains(0x1209, 0x0001));

    // A FIFO in the file's place must not hold the scan.
    const std::string fifo = folder.Path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(list.AddFile(fifo, problem));
    EXPECT_EQ(problem, "not a regular file");
    EXPECT_FALSE(list.AddFile(folder.Path(), problem));

    std::string huge;
    for (int i = 0; i < 8000; ++i) huge += "abcd:1234\n";
    UsbIdList other;
    EXPECT_FALSE(other.AddFile(folder.File("huge", huge), problem));
    EXPECT_NE(problem.find("larger than"), std::string::npos) << problem;
    EXPECT_TRUE(other.Ids().empty());

    // Good lines of a file with a bad one still count; the bad one is named.
    EXPECT_FALSE(other.AddFile(folder.File("mixed", "abcd:1234\nabcd\n"), problem));
    EXPECT_NE(problem.find("line 2"), std::string::npos) << problem;
    EXPECT_TRUE(other.Contains(0xABCD, 0x1234));
}

TEST(UsbIdList, LoadAddsTheFileTheEnvironmentNames) {
    TempFolder folder;
    const std::string file = folder.File("extra", "abcd:1234\n");
    const char* before = std::getenv(Qel::kExtraIdsVariable);
    const std::string saved = before != nullptr ? before : "";
    unsetenv(Qel::kExtraIdsVariable);
    const UsbIdList plain = UsbIdList::Load();
    setenv(Qel::kExtraIdsVariable, file.c_str(), 1);
    const UsbIdList extra = UsbIdList::Load();
    if (before != nullptr) {
        setenv(Qel::kExtraIdsVariable, saved.c_str(), 1);
    } else {
        unsetenv(Qel::kExtraIdsVariable);
    }
    EXPECT_TRUE(extra.Contains(0xABCD, 0x1234));
    // The machine's own /etc file may add ids, but never this one unless it
    // lists it; the rest must be the same.
    if (!plain.Contains(0xABCD, 0x1234)) {
        std::vector<UsbId> without = extra.Ids();
        std::erase(without, UsbId{0xABCD, 0x1234});
        EXPECT_EQ(without, plain.Ids());
    }
}

// What a program tells its user: each file the environment names that is
// ignored, whole or in part, with the reason (a file named on purpose that
// is not there included), answered rather than logged.
TEST(UsbIdList, LoadAnswersWhatWasIgnoredAndWhy) {
    TempFolder folder;
    const char* before = std::getenv(Qel::kExtraIdsVariable);
    const std::string saved = before != nullptr ? before : "";
    const struct {
        std::string file;
        std::string problem;  // empty: none
        bool whole_file;
    } cases[] = {
        {folder.File("good", "abcd:1234\n"), "", true},
        {folder.Path() + "/missing", "No such file or directory", true},
        {folder.Path(), "not a regular file", true},
        {folder.File("mixed", "abcd:1234\nnonsense\n"), "line 2 not of the form VVVV:PPPP (ignored)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        setenv(Qel::kExtraIdsVariable, c.file.c_str(), 1);
        std::vector<Qel::UsbIdFileProblem> problems;
        UsbIdList::Load(problems);
        // The machine's own /etc file may have problems of its own.
        std::erase_if(problems, [](const Qel::UsbIdFileProblem& p) { return p.file == Qel::kSystemIdsFile; });
        if (c.problem.empty()) {
            EXPECT_TRUE(problems.empty());
            continue;
        }
        ASSERT_EQ(problems.size(), 1u);
        EXPECT_EQ(problems[0].file, c.file);
        EXPECT_EQ(problems[0].problem, c.problem);
        EXPECT_EQ(problems[0].whole_file, c.whole_file);
    }
    if (before != nullptr) {
        setenv(Qel::kExtraIdsVariable, saved.c_str(), 1);
    } else {
        unsetenv(Qel::kExtraIdsVariable);
    }
}

// The active rules of the udev file that name a vendor and product id, as
// "vvvv:pppp"; comments (commented-out rules included) do not count.
std::vector<std::string> RuleIds(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    const std::regex vendor(R"(ATTRS?\{idVendor\}=="([0-9a-fA-F]{4})\")");
    const std::regex product(R"(ATTRS?\{idProduct\}=="([0-9a-fA-F]{4})\")");
    std::vector<std::string> ids;
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::smatch v;
        std::smatch p;
        if (std::regex_search(line, v, vendor) && std::regex_search(line, p, product)) {
            ids.push_back(v[1].str() + ":" + p[1].str());
        }
    }
    return ids;
}

TEST(UsbIdList, TheUdevRulesGrantExactlyTheShippedSuperSpeedIds) {
    const std::vector<std::string> all = RuleIds(QEL_UDEV_RULES_PATH);
    ASSERT_NE(std::find(all.begin(), all.end(), "0403:6001"), all.end()) << "the FTDI rules were not read";
    std::vector<std::string> rules;
    for (const std::string& id : all) {
        // The FTDI bridge is chosen by its serial number, not by this list.
        if (id != "0403:6001") rules.push_back(id);
    }
    std::vector<std::string> shipped;
    for (const UsbId id : Qel::ShippedSuperSpeedIds()) shipped.push_back(id.Text());
    std::sort(rules.begin(), rules.end());
    rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
    std::sort(shipped.begin(), shipped.end());
    EXPECT_EQ(rules, shipped) << "data/udev/70-qel-fw-upgrade.rules and the ids compiled in must agree";
}

}  // namespace
