/*
 * Tests CheckMcsImage, which reads a whole image text from an istream and returns several results.
 * These are ok, the 1-based line and message of the first fault, the data byte count, and a
 * separate warning (irregular_line, irregularity) about address order. Table cases cover syntax
 * and structure, and writer-produced images must pass with no warning. Further records are built
 * as Line values and rendered by McsRecordLine through Text, then checked through Check. They
 * cover the lengths of non-data records, overlapping records, the order warning, and a randomized
 * comparison against a brute-force search.
 */
#include "upgrade/McsImageCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/McsImage.h"

namespace {

struct CheckCase {
    const char* name;
    std::string text;
    bool ok;
    // This is 0 when the image is ok. It is also 0 for faults of the image as a whole, such as
    // having no data records or being empty.
    std::size_t line;  // of the fault
};

TEST(CheckMcsImage, GoodAndBadFiles) {
    const std::string ela = ":020000040000FA";
    const std::string data = ":10000000000102030405060708090A0B0C0D0E0F78";
    const std::string eof = ":00000001FF";
    const std::string good = ela + "\n" + data + "\n" + eof + "\n";

    const CheckCase cases[] = {
        {"well-formed image", good, true, 0},
        {"CRLF line ends, blank lines, lower case",
         ela + "\r\n\r\n" + ":10000000000102030405060708090a0b0c0d0e0f78\r\n" + eof + "\r\n", true, 0},
        {"last line without a line end", ela + "\n" + data + "\n" + eof, true, 0},
        {"cut short: no end-of-file record, refused at the last line", ela + "\n" + data + "\n", false, 2},
        {"a data record after the end-of-file record", good + data + "\n", false, 4},
        {"blank lines after the end-of-file record", good + "\n\r\n", true, 0},
        {"bad checksum, reported with its line",
         ela + "\n" + data + "\n" + ":10001000000102030405060708090A0B0C0D0E0F79\n", false, 3},
        {"bad hex digit", ela + "\n:10000000000102030405060708090A0B0C0D0EXX78\n", false, 2},
        {"short line", good + ":0000\n", false, 4},
        {"odd number of digits", ":10000000000102030405060708090A0B0C0D0E0F780\n", false, 1},
        {"count does not match the line", ":11000000000102030405060708090A0B0C0D0E0F77\n", false, 1},
        {"unknown record type", ":00000006FA\n", false, 1},
        {"data count not a multiple of 4", ":03000000010203F7\n" + data + "\n", false, 1},
        {"line without colon", "hello\n" + good, false, 1},
        {"no data records", ela + "\n" + eof + "\n", false, 0},
        {"only empty data records", ":0000000000\n" + eof + "\n", false, 0},
        {"empty file", "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.text);
        const auto result = Qel::CheckMcsImage(in);
        EXPECT_EQ(result.ok, c.ok) << result.message;
        EXPECT_EQ(result.line, c.line);
        // A message is expected exactly when the image is refused.
        EXPECT_EQ(result.message.empty(), c.ok);
    }
}

TEST(CheckMcsImage, AcceptsEveryLayoutTheWriterProduces) {
    // Uses 200000 bytes with mixed record sizes, under all four combinations of letter case and
    // line ends. irregular_line 0 means the writer's output draws no order or gap warning.
    const auto image = QelTest::RandomImage(200000, 3);
    for (bool lower : {false, true}) {
        for (bool crlf : {false, true}) {
            QelTest::McsOptions options;
            options.record_sizes = QelTest::MixedRecordSizes();
            options.lower_case = lower;
            options.crlf = crlf;
            std::istringstream in(QelTest::WriteMcs(image, options));
            const auto result = Qel::CheckMcsImage(in);
            EXPECT_TRUE(result.ok) << result.message << " at line " << result.line;
            EXPECT_EQ(result.irregular_line, 0u) << result.irregularity;
        }
    }
}

TEST(CheckMcsImage, UnreadableStream) {
    std::ifstream missing("/nonexistent/qel/image.mcs");
    // The line number is not checked for an unopened stream, only that it is refused with a
    // message.
    const auto result = Qel::CheckMcsImage(missing);
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.message.empty());
}

using QelTest::McsRecordLine;
using Bytes = std::vector<std::uint8_t>;

// One record of a test image: its type, 16-bit address field and data.
struct Line {
    std::uint8_t type;
    // This is only the record's 16-bit field. The check adds it to the latest extended segment or
    // linear address, as the overlap cases show.
    std::uint16_t address;
    Bytes data;
};

std::string Text(const std::vector<Line>& lines) {
    std::string text;
    // Every record gets its own "\n", so line k of the text is lines[k - 1]. That is how the
    // refused line numbers below map to vector positions.
    for (const Line& line : lines) text += McsRecordLine(line.type, line.address, line.data) + "\n";
    return text;
}

Qel::McsImageCheckResult Check(const std::string& text) {
    std::istringstream in(text);
    return Qel::CheckMcsImage(in);
}

// Same sequence as Seq in the block reader tests: first, first+1, and so on, wrapping at 0xFF.
Bytes Counting(std::uint8_t first, std::size_t count) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return bytes;
}

// Records other than data carry a length of their own; anything else is
// malformed, and refused at its line rather than read leniently.
TEST(CheckMcsImage, NonDataRecordsMustHaveTheirOwnLength) {
    const Line data{0x00, 0, Counting(0, 16)};
    const Line eof{0x01, 0, {}};
    // Types 0x02 and 0x04 need exactly 2 bytes, types 0x03 and 0x05 exactly 4, and type 0x01 none;
    // any other length is a fault.
    const struct {
        const char* name;
        Line record;
        bool ok;
    } cases[] = {
        {"extended linear address of 2 bytes", {0x04, 0, {0x00, 0x01}}, true},
        {"extended linear address of 4 bytes", {0x04, 0, {0x00, 0x01, 0x00, 0x00}}, false},
        {"extended linear address of 1 byte", {0x04, 0, {0x00}}, false},
        {"extended segment address of 2 bytes", {0x02, 0, {0x10, 0x00}}, true},
        {"extended segment address of none", {0x02, 0, {}}, false},
        {"start segment address of 4 bytes", {0x03, 0, {0, 0, 0, 0}}, true},
        {"start segment address of 2 bytes", {0x03, 0, {0, 0}}, false},
        {"start linear address of 4 bytes", {0x05, 0, {0, 0, 0, 0}}, true},
        {"start linear address of none", {0x05, 0, {}}, false},
        {"end of file with data", {0x01, 0, {0x00}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The record on line 2; a refused end-of-file record is refused
        // there, not taken as the image's end.
        const auto result = Check(Text({data, c.record, eof}));
        EXPECT_EQ(result.ok, c.ok) << result.message;
        EXPECT_EQ(result.line, c.ok ? 0u : 2u) << result.message;
    }
}

// Records for the same addresses must agree: the later of two that differ is
// refused at its line, wherever either lies and however its address is
// formed. The same data twice is accepted (with the warning for its order).
TEST(CheckMcsImage, OverlappingRecordsWithOtherDataAreRefusedAtTheLaterLine) {
    // Counting(8, 16) is what addresses 0x08..0x17 hold in the first two records of the first two
    // cases. Flipping index 9, address 0x11, makes it disagree with the second record only.
    Bytes changed = Counting(8, 16);
    changed[9] ^= 0xFF;
    const struct {
        const char* name;
        std::vector<Line> lines;
        std::size_t refused;  // 0: accepted
    } cases[] = {
        {"a record over two earlier ones, other data",
         {{0x00, 0x00, Counting(0, 16)}, {0x00, 0x10, Counting(16, 16)}, {0x00, 0x08, changed}, {0x01, 0, {}}},
         3},
        {"a record over two earlier ones, same data",
         {{0x00, 0x00, Counting(0, 16)}, {0x00, 0x10, Counting(16, 16)}, {0x00, 0x08, Counting(8, 16)}, {0x01, 0, {}}},
         0},
        {"a lower record reaching over an earlier higher one",
         {{0x00, 0x10, Counting(16, 16)}, {0x00, 0x00, Counting(0, 32)}, {0x00, 0x20, Counting(32, 4)}, {0x01, 0, {}}},
         0},
        {"the same, other data", {{0x00, 0x10, Counting(16, 16)}, {0x00, 0x00, Counting(1, 32)}, {0x01, 0, {}}}, 2},
        {"two records out of order contradicting each other",
         {{0x00, 0x100, Counting(0, 16)}, {0x00, 0x00, Counting(0, 16)}, {0x00, 0x04, Counting(9, 8)}, {0x01, 0, {}}},
         3},
        {"a segment address and a linear address meeting",
         {{0x04, 0, {0x00, 0x00}},
          {0x00, 0x1000, Counting(0, 16)},
          {0x02, 0, {0x01, 0x00}},
          {0x00, 0x0000, Counting(7, 16)},
          {0x01, 0, {}}},
         4},
        {"one offset under two linear addresses is no overlap",
         {{0x04, 0, {0x00, 0x00}},
          {0x00, 0, Counting(0, 16)},
          {0x04, 0, {0x00, 0x01}},
          {0x00, 0, Counting(9, 16)},
          {0x01, 0, {}}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Check(Text(c.lines));
        EXPECT_EQ(result.ok, c.refused == 0) << result.message;
        EXPECT_EQ(result.line, c.refused) << result.message;
        if (c.refused != 0) {
            // Every refusal message must name an earlier record.
            EXPECT_NE(result.message.find("earlier record"), std::string::npos) << result.message;
        }
    }
}

// What the warning says: the first record out of address order or after a
// gap, with its line; an image in order says nothing.
TEST(CheckMcsImage, NamesTheFirstRecordOutOfOrderOrAfterAGap) {
    const Line eof{0x01, 0, {}};
    const struct {
        const char* name;
        std::vector<Line> lines;
        std::size_t line;
        const char* says;
    } cases[] = {
        {"in order from a base address", {{0x00, 0x40, Counting(0, 16)}, {0x00, 0x50, Counting(0, 16)}, eof}, 0, ""},
        {"reversed",
         {{0x00, 0x10, Counting(0, 16)}, {0x00, 0x00, Counting(0, 16)}, eof},
         2,
         "not in address order (line 2 holds data for 0x00000000, after data up to 0x00000020)"},
        {"a gap, then out of order",
         {{0x00, 0x00, Counting(0, 16)}, {0x00, 0x20, Counting(0, 16)}, {0x00, 0x10, Counting(0, 16)}, eof},
         2,
         "leave a gap in the addresses (line 2 holds data for 0x00000020, after data up to 0x00000010)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = Check(Text(c.lines));
        // An irregular order is only a warning, so every one of these images must still be
        // accepted.
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_EQ(result.irregular_line, c.line);
        EXPECT_NE(result.irregularity.find(c.says), std::string::npos) << result.irregularity;
    }
}

// The first line whose data differs from an earlier line's at some address,
// found the plain way: every byte against the first record that wrote it.
std::size_t FirstContradictionByBrute(const std::vector<Line>& lines) {
    // Maps each address to the first byte written there. emplace leaves an existing entry in
    // place, so a later differing byte is a contradiction, and k + 1 is its 1-based line. Only the
    // 16-bit address fields count, since these images have no extended address records.
    std::map<std::uint32_t, std::uint8_t> first_written;
    for (std::size_t k = 0; k < lines.size(); ++k) {
        // Non-data records, here only the final end-of-file record, write no bytes.
        if (lines[k].type != 0x00) continue;
        for (std::size_t i = 0; i < lines[k].data.size(); ++i) {
            const auto [at, inserted] = first_written.emplace(lines[k].address + i, lines[k].data[i]);
            if (!inserted && at->second != lines[k].data[i]) return k + 1;
        }
    }
    return 0;
}

// Shuffled images of records cut from one picture of the flash, some records
// repeated, sometimes one byte of one record changed: the check refuses at
// exactly the line the plain way finds, small images and large ones alike
// (the large ones take the address sort's other path).
TEST(CheckMcsImage, FindsTheFirstContradictionInShuffledImages) {
    std::mt19937 random(20240611);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        // Rounds 19, 39 and 59 are large: 6000 records spread over 0xF000 bytes.
        const bool large = round % 20 == 19;
        const std::uint32_t span = large ? 0xF000 : 256;
        // The extra 64 bytes keep the longest record, 32 bytes at the highest start span - 4,
        // inside the vector.
        Bytes flash(span + 64);
        for (auto& byte : flash) byte = static_cast<std::uint8_t>(random() % 3);
        std::vector<Line> lines;
        const std::size_t count = large ? 6000 : 2 + random() % 40;
        for (std::size_t k = 0; k < count; ++k) {
            // Starts are multiples of 4 below span, and lengths run from 4 to 32 in steps of 4.
            // This keeps every data count a multiple of 4, as the check requires.
            const std::uint32_t address = 4 * (random() % (span / 4));
            const std::size_t length = 4 * (1 + random() % 8);
            lines.push_back({0x00, static_cast<std::uint16_t>(address),
                             Bytes(flash.begin() + address, flash.begin() + address + length)});
        }
        // In two rounds out of three, one bit of one record is flipped. That contradicts only if
        // another record covers the same byte, so expected can still be 0.
        if (round % 3 != 0) {
            Line& changed = lines[random() % lines.size()];
            changed.data[random() % changed.data.size()] ^= 1;
        }
        lines.push_back({0x01, 0, {}});

        // The brute-force line (0 for none) must equal both whether the check accepts and the line
        // it reports.
        const std::size_t expected = FirstContradictionByBrute(lines);
        const auto result = Check(Text(lines));
        EXPECT_EQ(result.ok, expected == 0) << result.message;
        EXPECT_EQ(result.line, expected) << result.message;
    }
}

}  // namespace
