// UsbIdList: the vendor:product ids by which a SuperSpeed USB device is
// recognised as a Qel System before anything is opened. A device whose id is
// not on the list is never opened, claimed, reset or written to, whatever its
// descriptors look like: other instruments use the same vendor-class bulk
// endpoints.
//
// The list is the ids compiled in (ShippedSuperSpeedIds, the one place in the
// sources, which the udev rules must match), then the ids of the
// administrator's file kSystemIdsFile, then those of the file that the
// environment variable kExtraIdsVariable names (simulated systems' test beds
// set it for the programs they run). A file holds one id a line, as lsusb
// shows it ("1209:0001", hexadecimal), with "#" starting a comment.
// Threads: a plain value; Load reads files and the environment on the
// caller's thread. Failures: a missing administrator's file adds nothing; a
// file that is not a regular file, is too large or cannot be read adds
// nothing and is logged as a warning, as is a line that is not an id (the
// other lines still count) and a file the environment names that is not
// there. Load can answer those problems instead of logging them, so that a
// program can tell its user why a device it expected was not recognised.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Qel {

struct UsbId {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;

    auto operator<=>(const UsbId&) const = default;
    // "vvvv:pppp", lower-case hexadecimal, as lsusb and udev show it.
    std::string Text() const;
};

// Where administrators add ids without rebuilding.
inline constexpr const char* kSystemIdsFile = "/etc/qel-fw-upgrade/superspeed-ids";
// Names one more file of ids (ignored by programs running with raised
// privileges, which do not trust their environment).
inline constexpr const char* kExtraIdsVariable = "QEL_SUPERSPEED_IDS_FILE";

// The SuperSpeed ids of Qel Systems known when this program was built. The
// maker's ids are not known yet, so there are none.
std::span<const UsbId> ShippedSuperSpeedIds();

// "vvvv:pppp" (one to four hexadecimal digits each, either case); nothing
// for any other text.
std::optional<UsbId> ParseUsbId(std::string_view text);

// A file of ids that was ignored, whole or in part, and why.
struct UsbIdFileProblem {
    std::string file;
    std::string problem;
    bool whole_file = true;  // false: only the lines `problem` names
};

class UsbIdList {
public:
    UsbIdList() = default;
    explicit UsbIdList(std::vector<UsbId> ids);

    // The shipped ids plus those of both files; each problem is logged.
    static UsbIdList Load();
    // The same, each problem answered in `problems` and not logged.
    static UsbIdList Load(std::vector<UsbIdFileProblem>& problems);

    // Adds the ids in `path`; false when it exists but could not be used
    // (then `problem` says why). A missing file is no problem.
    bool AddFile(const std::string& path, std::string& problem);
    // Adds the ids of `text`; the 1-based numbers of lines that are neither
    // an id, blank nor a comment go to `bad_lines`.
    void AddText(std::string_view text, std::vector<int>& bad_lines);
    void Add(UsbId id);

    bool Contains(std::uint16_t vendor, std::uint16_t product) const;
    const std::vector<UsbId>& Ids() const { return ids_; }

private:
    // Adds the ids in `path`; what was ignored, if anything.
    std::optional<UsbIdFileProblem> AddIdsFrom(const std::string& path);

    std::vector<UsbId> ids_;  // sorted, no duplicates
};

}  // namespace Qel
