/*
 * Builds the sorted, duplicate-free list of SuperSpeed vendor:product ids, starting from the
 * compiled-in ids, then the administrator's file, then the file named by the environment variable.
 * AddFile and Load read files through AddIdsFrom, which opens and checks the file, reads at most
 * kMaxFileBytes and passes the text to AddText. AddText splits the text into lines, cuts comments
 * and whitespace, and feeds each id through ParseUsbId into Add. Add keeps ids_ ordered by the
 * defaulted comparison (vendor, then product), which is what the binary search in Contains relies
 * on. Problems come back as UsbIdFileProblem values, and the parameterless Load logs them.
 */
#include "usb/UsbIdList.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

namespace Qel {

namespace {

using boost::log::trivial::severity_level;

// The one place where SuperSpeed ids are compiled in. The udev rules
// (data/udev/70-qel-fw-upgrade.rules) must carry an active rule for each id
// here and for no other; a test holds the two together.
constexpr std::array<UsbId, 0> kShippedSuperSpeedIds{};

// A list of ids is a few lines; anything larger is not one.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Strips spaces, tabs and carriage returns from both ends, so lines from files with CRLF endings
// still parse; "  1209:0001\r" gives "1209:0001", and blank text gives an empty view.
std::string_view Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// Allows at most four digits, so value stays at or below 0xffff and the cast below loses nothing;
// "0x1", "+1" and "12345" are refused. For "1a", value is 1, then 1<<4 | 10 = 26.
std::optional<std::uint16_t> ParseHex16(std::string_view text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value << 4 | digit;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string UsbId::Text() const {
    // Ten bytes fit two four-digit fields, the colon and the terminator; a 16-bit value never
    // needs more than four hex digits.
    char text[10];
    std::snprintf(text, sizeof text, "%04x:%04x", vendor, product);
    return text;
}

std::span<const UsbId> ShippedSuperSpeedIds() {
    return kShippedSuperSpeedIds;
}

std::optional<UsbId> ParseUsbId(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto vendor = ParseHex16(text.substr(0, colon));
    // Everything after the first colon goes to the product, so "1:2:3" fails because ParseHex16
    // rejects the second colon.
    const auto product = ParseHex16(text.substr(colon + 1));
    if (!vendor || !product) return std::nullopt;
    return UsbId{*vendor, *product};
}

UsbIdList::UsbIdList(std::vector<UsbId> ids) {
    for (const UsbId id : ids) Add(id);
}

void UsbIdList::Add(UsbId id) {
    // Inserting at the first element not less than id keeps ids_ sorted, and the equality test
    // drops duplicates: adding 1209:0001 twice leaves one entry.
    const auto at = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (at == ids_.end() || *at != id) ids_.insert(at, id);
}

bool UsbIdList::Contains(std::uint16_t vendor, std::uint16_t product) const {
    return std::binary_search(ids_.begin(), ids_.end(), UsbId{vendor, product});
}

void UsbIdList::AddText(std::string_view text, std::vector<int>& bad_lines) {
    int number = 0;
    while (!text.empty()) {
        // Blank and comment lines are counted too, so reported numbers match the file's line
        // numbers; a final newline ends the loop without counting an empty extra line.
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        line = Trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (const auto id = ParseUsbId(line)) {
            Add(*id);
        } else {
            bad_lines.push_back(number);
        }
    }
}

bool UsbIdList::AddFile(const std::string& path, std::string& problem) {
    const std::optional<UsbIdFileProblem> found = AddIdsFrom(path);
    if (found) problem = found->problem;
    // Also returns false when only some lines were bad, after the good lines have already been
    // added.
    return !found;
}

std::optional<UsbIdFileProblem> UsbIdList::AddIdsFrom(const std::string& path) {
    std::string problem;
    // Non-blocking, so that a FIFO put in the file's place cannot hold the
    // scan; it is refused below as not a regular file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        // A missing file, or a missing directory on its path, adds nothing and is not reported.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return UsbIdFileProblem{path, std::strerror(errno), true};
    }
    struct stat info {};
    std::string text;
    bool ok = fstat(fd, &info) == 0;
    if (!ok) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = "not a regular file";
        ok = false;
    } else if (static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
        problem = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
        ok = false;
    }
    char buffer[4096];
    while (ok) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            problem = std::strerror(errno);
            ok = false;
        } else if (got == 0) {
            break;
        } else if (text.size() + static_cast<std::size_t>(got) > kMaxFileBytes) {
            problem = "larger than " + std::to_string(kMaxFileBytes) + " bytes";
            ok = false;
        } else {
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    close(fd);
    // On any failure the text read so far is dropped, so the file adds no ids at all.
    if (!ok) return UsbIdFileProblem{path, problem, true};
    std::vector<int> bad_lines;
    AddText(text, bad_lines);
    if (!bad_lines.empty()) {
        problem = "line";
        for (std::size_t i = 0; i < bad_lines.size(); ++i) {
            problem += (i == 0 ? " " : ", ") + std::to_string(bad_lines[i]);
        }
        problem += " not of the form VVVV:PPPP (ignored)";
        return UsbIdFileProblem{path, problem, false};
    }
    return std::nullopt;
}

UsbIdList UsbIdList::Load(std::vector<UsbIdFileProblem>& problems) {
    UsbIdList list(std::vector<UsbId>(kShippedSuperSpeedIds.begin(), kShippedSuperSpeedIds.end()));
    if (auto problem = list.AddIdsFrom(kSystemIdsFile)) problems.push_back(std::move(*problem));
    // secure_getenv returns null when the program runs with raised privileges, so the variable is
    // ignored there.
    if (const char* extra = secure_getenv(kExtraIdsVariable); extra != nullptr && extra[0] != '\0') {
        // Named on purpose, so a file that is not there is worth a word,
        // unlike a missing administrator's file.
        struct stat info {};
        // Checked here because AddIdsFrom treats a missing file as no problem.
        if (stat(extra, &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
            problems.push_back({extra, std::strerror(errno), true});
        } else if (auto problem = list.AddIdsFrom(extra)) {
            problems.push_back(std::move(*problem));
        }
    }
    return list;
}

UsbIdList UsbIdList::Load() {
    boost::log::sources::severity_logger_mt<severity_level> logger;
    std::vector<UsbIdFileProblem> problems;
    UsbIdList list = Load(problems);
    // Each problem becomes one warning record.
    for (const UsbIdFileProblem& problem : problems) {
        BOOST_LOG_SEV(logger, severity_level::warning)
            << "SuperSpeed USB ids in " << problem.file << ": " << problem.problem;
    }
    return list;
}

}  // namespace Qel
