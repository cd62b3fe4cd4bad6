// The pure rules behind the logging set-up: the compiled-in default text,
// where the settings and the log go, and which texts reach the parser.

#include "logging/DefaultSettings.h"
#include "logging/SettingsLocation.h"
#include "logging/SettingsScreen.h"

#include <gtest/gtest.h>

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Qel::Logging::DefaultSettingsText;

// Splits on CRLF only, so a bare line feed stays inside its line. "a\r\nb" gives {"a", "b"},
// "a\r\n" gives {"a", ""}, and an empty text gives {""}.
std::vector<std::string> SplitCrlf(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find("\r\n", start);
        // When no CRLF is left, npos as the length makes substr take the rest of the text.
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return lines;
        }
        start = end + 2;
    }
}

TEST(DefaultSettingsText, IsTheDataFileByteForByte) {
    // Opened in binary so that line ends are compared exactly as stored.
    std::ifstream in(QEL_SETTINGS_INI_PATH, std::ios::binary);
    ASSERT_TRUE(in) << QEL_SETTINGS_INI_PATH;
    const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(DefaultSettingsText(), file);
}

TEST(DefaultSettingsText, UsesCrlfLineEndsAndNoFinalLineEnd) {
    const std::string_view text = DefaultSettingsText();
    // The size floor keeps the loop below from passing on a nearly empty text.
    ASSERT_GT(text.size(), 1000u);
    // Every LF must follow a CR and every CR must precede an LF. "a\r\nb" passes, while "a\nb"
    // fails at byte 1.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at byte " << i;
        }
        if (text[i] == '\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at byte " << i;
        }
    }
    // Either byte at the end would mean a final line end.
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
}

TEST(DefaultSettingsText, HoldsEveryEntryInItsSection) {
    // Section, then the exact line; "#" lines are the commented-out entries.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"[Core]", "DisableLogging=false"},
        {"[Core]", "Filter=\"%Severity% >= error\""},
        {"[Sinks.LogFile]", "Destination=TextFile"},
        {"[Sinks.LogFile]", "FileName=\"qellog_%5N.log\""},
        {"[Sinks.LogFile]", "#Filter=\"%Target% contains \\\"LogFile\\\"\""},
        {"[Sinks.LogFile]", "Format=\"[%TimeStamp%]: (%Severity%) %Message%\""},
        {"[Sinks.LogFile]", "RotationSize=1048576"},
        {"[Sinks.LogFile]", "#RotationInterval=3600"},
        {"[Sinks.LogFile]", "RotationTimePoint=\"00:00:00\""},
        {"[Sinks.LogFile]", "EnableFinalRotation=true"},
        {"[Sinks.LogFile]", "Asynchronous=false"},
        {"[Sinks.LogFile]", "AutoFlush=true"},
        {"[Sinks.LogFile]", "Append=true"},
        {"#[Sinks.Console]", "#Destination=Console"},
        {"#[Sinks.Console]", "#Filter=\"%Severity% >= warning\""},
        {"#[Sinks.Console]", "#Format=\"[%TimeStamp%]: (%Severity%) %Message%\""},
        {"#[Sinks.Console]", "#AutoFlush=true"},
    };
    // Each line's section: the last header line above it, live or commented.
    std::vector<std::pair<std::string, std::string>> found;
    std::string section;
    for (const std::string& line : SplitCrlf(DefaultSettingsText())) {
        // rfind with position 0 is a starts-with test, so "#[Sinks.Console]" becomes the section
        // just as a live header would.
        if (line.rfind("[", 0) == 0 || line.rfind("#[", 0) == 0) {
            section = line;
        } else if (!line.empty() && line.rfind("# ", 0) != 0 && line != "#") {
            found.emplace_back(section, line);
        }
    }
    // Vector equality also fixes the order and forbids any extra entry.
    EXPECT_EQ(found, expected);
}

TEST(DefaultSettingsText, ExplainsTheKeysInComments) {
    const std::string text(DefaultSettingsText());
    for (const char* phrase : {"fatal, error, warning, info, debug, trace", "temporary folder", "in bytes",
                               "in seconds", "appends", "clears it", "to the console too"}) {
        EXPECT_NE(text.find(phrase), std::string::npos) << phrase;
    }
}

TEST(SettingsLocation, DataHomeFollowsTheXdgRules) {
    struct Case {
        const char* xdg;
        const char* home;
        std::string expected;
    };
    // An absolute XDG_DATA_HOME wins. An unset, empty or relative one falls back to HOME plus
    // ".local/share", and a trailing slash on HOME does not double. A relative or unset HOME gives
    // "".
    const Case cases[] = {
        {"/x/data", "/home/u", "/x/data"},
        {nullptr, "/home/u", "/home/u/.local/share"},
        {"", "/home/u/", "/home/u/.local/share"},
        {"relative/data", "/home/u", "/home/u/.local/share"},
        {nullptr, "relative", ""},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Qel::Logging::DataHomeFrom(c.xdg, c.home), c.expected)
            << (c.xdg ? c.xdg : "(null)") << " / " << (c.home ? c.home : "(null)");
    }
}

TEST(SettingsLocation, LogFileNameGoesToTheTemporaryFolderUnlessAFolderIsNamed) {
    struct Case {
        std::optional<std::string> configured;
        std::string temp;
        std::string expected;
    };
    // An absent or empty name becomes the default in the temporary folder. A bare name is joined
    // to that folder, with any trailing slash dropped. A name holding a slash or backslash is kept
    // exactly as written.
    const Case cases[] = {
        {std::nullopt, "/tmp", "/tmp/qellog_%5N.log"},
        {"", "/tmp", "/tmp/qellog_%5N.log"},
        {"mylog_%N.log", "/var/tmp", "/var/tmp/mylog_%N.log"},
        {"mylog_%N.log", "/var/tmp/", "/var/tmp/mylog_%N.log"},
        {"logs/a_%N.log", "/tmp", "logs/a_%N.log"},
        {"/srv/log/a.log", "/tmp", "/srv/log/a.log"},
        {"C:\\logs\\a.log", "/tmp", "C:\\logs\\a.log"},
        {"a\\b.log", "/tmp", "a\\b.log"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Qel::Logging::ResolveLogFileName(c.configured, c.temp), c.expected)
            << c.configured.value_or("(absent)") << " in " << c.temp;
    }
}

TEST(SettingsLocation, EachUserHasALogFolderOfTheirOwn) {
    // The user id is appended in decimal after "qellog-".
    EXPECT_EQ(Qel::Logging::LogFolderName(0), "qellog-0");
    EXPECT_EQ(Qel::Logging::LogFolderName(1000), "qellog-1000");
}

// The pattern must match every name the sink can make from the FileName,
// so that nothing planted under such a name escapes the check, and must not
// widen a literal name into others.
TEST(SettingsLocation, LogFileGlobMatchesEveryNameTheSinkCanMake) {
    struct Case {
        std::string pattern;
        std::string glob;
        std::vector<std::string> matching;
        std::vector<std::string> other;
    };
    // Each %N, %5N and date field becomes "*", "%%" becomes "%", and a lone trailing "%" stays.
    // The metacharacters "[", "*" and "?" are escaped, so "[a]" matches only itself and not "a".
    const Case cases[] = {
        {"qellog_%5N.log", "qellog_*.log", {"qellog_00000.log", "qellog_123456.log"}, {"qellog_0.txt", "xqellog_0.log"}},
        {"run_%Y%m%d_%H%M%S_%N.log", "run_*_*_*.log", {"run_20261213_000000_0.log"}, {"run_.txt"}},
        {"plain.log", "plain.log", {"plain.log"}, {"plain.logx", "Plain.log"}},
        {"100%%_[a]*?.log", "100%_\\[a]\\*\\?.log", {"100%_[a]*?.log"}, {"100%_a.log", "100%_[a]xy.log"}},
        {"odd%", "odd%", {"odd%"}, {"odd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // The glob string is checked literally first, then against fnmatch with no flags, so case
        // and every character count.
        const std::string glob = Qel::Logging::LogFileGlob(c.pattern);
        EXPECT_EQ(glob, c.glob);
        for (const std::string& name : c.matching) {
            EXPECT_EQ(::fnmatch(glob.c_str(), name.c_str(), 0), 0) << name;
        }
        for (const std::string& name : c.other) {
            EXPECT_NE(::fnmatch(glob.c_str(), name.c_str(), 0), 0) << name;
        }
    }
}

TEST(SettingsScreen, RefusesTextsTooLargeOrTooDeeplyNested) {
    using Qel::Logging::kMaxSettingsBytes;
    using Qel::Logging::kMaxSettingsNesting;
    // Wraps the expression in depth pairs of parentheses inside a Filter line. For example,
    // nested(2) gives Filter="((%Severity% >= error))".
    const auto nested = [](int depth) {
        return "Filter=\"" + std::string(static_cast<std::size_t>(depth), '(') + "%Severity% >= error" +
               std::string(static_cast<std::size_t>(depth), ')') + "\"";
    };
    struct Case {
        std::string name;
        std::string text;
        bool acceptable;
    };
    // Two below the limit leaves room for the extra "[" of a later case without reaching it here.
    const std::string deep_line = nested(kMaxSettingsNesting - 2);
    // The "[" case adds one level to kMaxSettingsNesting. The reset case leaves a line's opening
    // brackets unclosed and expects the count to restart at the next line. Leading ")" characters
    // must not lower the depth below zero to make room for more.
    const Case cases[] = {
        {"default text", std::string(DefaultSettingsText()), true},
        {"empty", "", true},
        {"nesting at the limit", nested(kMaxSettingsNesting), true},
        {"nesting one beyond", nested(kMaxSettingsNesting + 1), false},
        {"nesting tens of thousands deep", nested(50000), false},
        {"mixed brackets beyond", "[" + nested(kMaxSettingsNesting), false},
        {"unclosed on one line resets at the next",
         deep_line.substr(0, deep_line.find('%')) + "\r\n" + deep_line + "\r\n" + deep_line, true},
        {"stray closers do not buy depth", std::string(100, ')') + nested(kMaxSettingsNesting + 1), false},
        {"size at the limit", std::string(kMaxSettingsBytes, '#'), true},
        {"size one beyond", std::string(kMaxSettingsBytes + 1, '#'), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Qel::Logging::SettingsTextAcceptable(c.text), c.acceptable) << c.name;
    }
}

// A settings "file" that is not a regular file must never hold the program:
// opening a FIFO without a writer would wait for ever, reading /dev/zero
// would never end.
TEST(SettingsScreen, ReadsOnlyRegularFilesAndNeverWaitsOnOthers) {
    // The process id keeps parallel runs from sharing a folder.
    const std::string folder = ::testing::TempDir() + "qel_settings_kinds_" + std::to_string(::getpid());
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string regular = folder + "/settings.ini";
    std::ofstream(regular) << "[Core]\r\nDisableLogging=false";
    const std::string fifo = folder + "/fifo.ini";
    // A FIFO without a writer would block a plain open.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        bool readable;
    } cases[] = {
        {regular, true}, {fifo, false}, {folder, false}, {"/dev/zero", false}, {folder + "/missing.ini", false},
    };
    for (const Case& c : cases) {
        const std::optional<std::string> text = Qel::Logging::ReadSettingsText(c.path);
        EXPECT_EQ(text.has_value(), c.readable) << c.path;
    }
    // The content must come back unchanged, CRLF included.
    EXPECT_EQ(Qel::Logging::ReadSettingsText(regular).value_or(""), "[Core]\r\nDisableLogging=false");
    ::unlink(fifo.c_str());
    ::unlink(regular.c_str());
    ::rmdir(folder.c_str());
}

}  // namespace
