#include "upgrade/McsImageCheck.h"

#include <cstdint>
#include <cstdio>
#include <ios>
#include <sstream>
#include <string_view>

#include "upgrade/McsImageData.h"
#include "upgrade/McsRecord.h"

namespace Qel {
namespace {

bool IsBlank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

std::string Hex2(unsigned value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

std::string Address(std::uint64_t address) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(address));
    return text;
}

const char* RecordName(std::uint32_t type) {
    switch (type) {
        case Mcs::kEndOfFileRecord:
            return "an end-of-file record";
        case Mcs::kExtendedSegmentAddressRecord:
            return "an extended segment address record";
        case Mcs::kStartSegmentAddressRecord:
            return "a start segment address record";
        case Mcs::kExtendedLinearAddressRecord:
            return "an extended linear address record";
        case Mcs::kStartLinearAddressRecord:
            return "a start linear address record";
    }
    return "a record";
}

// The data bytes each record type other than data must carry; a record with
// more or fewer is malformed, whatever a lenient reader would make of it.
std::uint32_t RequiredCount(std::uint32_t type) {
    switch (type) {
        case Mcs::kEndOfFileRecord:
            return 0;
        case Mcs::kExtendedSegmentAddressRecord:
        case Mcs::kExtendedLinearAddressRecord:
            return 2;
    }
    return 4;  // start segment and start linear address
}

}  // namespace

// Empty when the record is sound; otherwise what is wrong with it. The data of
// a sound data record goes to the image's data and its addresses to the layout
// check; an address record sets the base of the data records after it.
std::string McsImageChecker::CheckRecord(std::string_view line) {
    if (line.front() != ':') return "a record must start with ':'";
    const std::string_view digits = line.substr(1);
    // One table lookup per character; any non-digit leaves the high bits set.
    unsigned all = 0;
    for (char c : digits) all |= Mcs::HexValue(c);
    if (all > 0xF) return "a record may hold only hexadecimal digits after the ':'";
    if (digits.size() % 2 != 0) return "odd number of hexadecimal digits";
    if (digits.size() < 10) return "record too short for count, address, type and checksum";

    const std::size_t byte_count = digits.size() / 2;
    const std::uint32_t count = static_cast<std::uint32_t>(Mcs::HexByte(digits.data()));
    if (byte_count != count + 5) {
        std::ostringstream text;
        text << "byte count " << count << " does not match the record's " << (byte_count - 5) << " data bytes";
        return text.str();
    }
    const std::uint32_t type = static_cast<std::uint32_t>(Mcs::HexByte(line.data() + Mcs::kTypePos));
    if (type > 5) return "unknown record type " + Hex2(type);

    // Count, address, type, data and checksum; every digit is known good here.
    std::uint8_t bytes[255 + 5];
    unsigned sum = 0;
    for (std::size_t i = 0; i < byte_count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(Mcs::HexByte(digits.data() + 2 * i));
        sum += bytes[i];
    }
    if ((sum & 0xFF) != 0) {
        const unsigned found = static_cast<unsigned>(Mcs::HexByte(digits.data() + 2 * (byte_count - 1)));
        const unsigned expected = (found - sum) & 0xFF;
        return "checksum " + Hex2(found) + " is wrong (expected " + Hex2(expected) + ")";
    }
    const std::uint8_t* record = bytes + 4;
    if (type != Mcs::kDataRecord) {
        if (count != RequiredCount(type)) {
            return std::string(RecordName(type)) + " must hold " + std::to_string(RequiredCount(type)) +
                   " data bytes, not " + std::to_string(count);
        }
        if (type == Mcs::kExtendedSegmentAddressRecord) {
            base_ = static_cast<std::uint64_t>(record[0] << 8 | record[1]) << 4;
        } else if (type == Mcs::kExtendedLinearAddressRecord) {
            base_ = static_cast<std::uint64_t>(record[0] << 8 | record[1]) << 16;
        }
        return {};
    }
    if (count % 4 != 0) {
        return "data record of " + std::to_string(count) + " bytes is not a whole number of 32-bit words";
    }
    data_bytes_ += count;
    if (count == 0) return {};
    // Each 32-bit word goes to the device least significant byte first: text
    // AABBCCDD is kept as DD CC BB AA.
    std::uint8_t device_order[255];
    for (std::size_t word = 0; word < count; word += 4) {
        for (std::size_t k = 0; k < 4; ++k) device_order[word + k] = record[word + 3 - k];
    }
    const std::uint64_t address = base_ + static_cast<std::uint64_t>(bytes[1] << 8 | bytes[2]);
    layout_.TakeRecord(address, count, data_->Size(), line_count_);
    data_->Append(device_order, count);
    return {};
}

bool McsImageChecker::TakeLine(std::string_view text) {
    if (failed_) return false;
    ++line_count_;
    const std::string_view line = Mcs::WithoutCR(text);
    if (IsBlank(line)) return true;
    if (end_of_file_line_ != 0) {
        Refuse(line_count_, "a record after the end-of-file record of line " + std::to_string(end_of_file_line_));
        return false;
    }
    std::string fault = CheckRecord(line);
    if (fault.empty()) {
        if (Mcs::HexByte(line.data() + Mcs::kTypePos) == Mcs::kEndOfFileRecord) end_of_file_line_ = line_count_;
        return true;
    }
    Refuse(line_count_, std::move(fault));
    return false;
}

void McsImageChecker::Refuse(std::size_t line, std::string message) {
    if (failed_) return;
    failed_ = true;
    fault_.line = line;
    fault_.message = std::move(message);
}

McsImageCheckResult McsImageChecker::Finish() {
    if (!failed_ && !finished_) {
        finished_ = true;
        if (layout_.Oversized()) {
            Refuse(0, "the image is too large to check");
        } else if (data_bytes_ != 0) {
            // Only now: an earlier line may be the one at fault.
            if (const std::size_t line = layout_.FirstContradiction(*data_); line != 0) {
                Refuse(line, "this record's data differs from an earlier record's at the same address");
            }
        }
    }
    if (failed_) return fault_;
    McsImageCheckResult result;
    if (data_bytes_ == 0) {
        result.message = "the image holds no data records";
        return result;
    }
    if (end_of_file_line_ == 0) {
        // The last line is where the file was cut short.
        result.line = line_count_;
        result.message = "the image ends without an end-of-file record (it may have been cut short)";
        return result;
    }
    result.ok = true;
    result.data_bytes = data_bytes_;
    if (const auto& irregular = layout_.FirstIrregularity()) {
        result.irregular_line = irregular->line;
        const bool out_of_order = irregular->kind == McsLayoutCheck::Irregularity::Kind::OutOfOrder;
        result.irregularity = std::string(out_of_order ? "its data records are not in address order"
                                                       : "its data records leave a gap in the addresses") +
                              " (line " + std::to_string(irregular->line) + " holds data for " +
                              Address(irregular->address) + ", after data up to " + Address(irregular->previous_end) +
                              ")";
    }
    return result;
}

McsImageCheckResult CheckMcsImage(std::istream& image) {
    if (!image.good()) {
        McsImageCheckResult result;
        result.message = "the image cannot be read";
        return result;
    }
    McsImageChecker checker;
    std::string text;
    try {
        while (std::getline(image, text)) {
            if (!checker.TakeLine(text)) return checker.Finish();
        }
    } catch (const std::ios_base::failure&) {
        // Reported below as a read failure.
    }
    if (image.bad() || !image.eof()) checker.Refuse(checker.LineCount() + 1, "reading the image failed");
    return checker.Finish();
}

}  // namespace Qel
