// CheckMcsImage: checks a whole MCS (Intel-HEX) image before anything is
// sent to a device, so that a damaged or truncated file is refused with the
// line that is wrong instead of failing part-way through programming.
//
// Rules: every non-empty line (a trailing CR and blank lines are allowed) is
// one record: a colon, then an even number of hexadecimal digits (either
// case) giving count, address, type, count data bytes and a checksum; the
// count matches the line length; the type is 00 to 05; the checksum makes the
// bytes sum to 0 modulo 256; data records carry a multiple of 4 bytes, and
// every other type exactly its own length (end of file 0, extended segment
// and extended linear address 2, start segment and start linear address 4);
// no data record contradicts an earlier one at the same address (the
// addresses come from the record and the extended address record before
// it; the same data twice is allowed); the image holds at least one data
// record with data; and it closes with an end-of-file record (type 01) after
// which no record follows. A file cut short anywhere therefore lacks its
// end-of-file record and is refused, instead of being streamed and padded
// with zeros. Data records out of address order, or with gaps between them,
// are accepted (the data goes to the device in file order, addresses
// unused), and the result names the first such line.
//
// CheckMcsImage reads the stream to its end (or to the first fault); no
// state, no locks. McsImageChecker is the same check fed one line at a time,
// for a reader that never holds the whole text; it keeps the data it decoded,
// in the order the device takes it, in the McsImageData it is given (or in
// one of its own, which the address check reads). One thread per checker;
// no locks. Failure shows in the result: `ok` false, with the line (1-based;
// 0 when no single line is at fault) and what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "upgrade/McsImageData.h"
#include "upgrade/McsLayoutCheck.h"

namespace Qel {

struct McsImageCheckResult {
    bool ok = false;
    std::size_t line = 0;          // 1-based line of the fault; 0 when it concerns no single line
    std::string message;           // what is wrong; empty when ok
    std::uint64_t data_bytes = 0;  // data bytes of all data records (when ok)
    // When ok: the first data record out of address order or after a gap
    // (0 when none), and what its addresses are, for a warning.
    std::size_t irregular_line = 0;
    std::string irregularity;

    explicit operator bool() const { return ok; }
};

class McsImageChecker {
public:
    // `data`, when given, receives the bytes of every data record and must
    // outlive the checker; otherwise the checker keeps them itself.
    explicit McsImageChecker(McsImageData* data = nullptr) : data_(data != nullptr ? data : &own_data_) {}
    McsImageChecker(const McsImageChecker&) = delete;
    McsImageChecker& operator=(const McsImageChecker&) = delete;

    // Checks the next line, given without its line feed. False from the
    // first faulty line on; later lines are then ignored.
    bool TakeLine(std::string_view line);
    // Refuses the image for a reason outside its records (a read error, a
    // limit) at `line`; lines taken later are ignored.
    void Refuse(std::size_t line, std::string message);

    // Lines taken so far, faulty or not.
    std::size_t LineCount() const { return line_count_; }
    // The outcome once the last line was taken: the first fault, or ok when
    // the image held data, else the fault that it holds none. The records'
    // addresses are compared here, once.
    McsImageCheckResult Finish();

private:
    std::string CheckRecord(std::string_view line);

    McsImageData own_data_;
    McsImageData* data_;
    McsLayoutCheck layout_;
    std::uint64_t base_ = 0;  // of the data records' addresses, from the last address record
    std::size_t line_count_ = 0;
    std::size_t end_of_file_line_ = 0;  // 0 until the end-of-file record
    std::uint64_t data_bytes_ = 0;
    bool failed_ = false;
    bool finished_ = false;
    McsImageCheckResult fault_;
};

McsImageCheckResult CheckMcsImage(std::istream& image);

}  // namespace Qel
