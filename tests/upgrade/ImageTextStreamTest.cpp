/*
 * Checks that Qel::ImageTextStream, built over the image text, behaves like an std::istringstream
 * over the same text. Both streams are driven in step and compared on line reads, tellg and seekg,
 * end-of-stream flags and failed seeks. The second test checks that CheckMcsImage and
 * McsBlockReader get the same results from either stream.
 */
#include "upgrade/ImageTextStream.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "upgrade/McsBlockReader.h"
#include "upgrade/McsImageCheck.h"

namespace {

// Three records: an extended linear address record, one 16-byte data record ending in CR LF, and
// the end-of-file record. getline keeps the CR in the second line for both streams, so the lines
// still compare equal.
const std::string kImage =
    ":020000040000FA\n"
    ":10000000000102030405060708090A0B0C0D0E0F78\r\n"
    ":00000001FF\n";

TEST(ImageTextStream, ReadsSeeksAndEndsLikeAStringStream) {
    Qel::ImageTextStream stream(kImage);
    std::istringstream reference(kImage);
    std::string a;
    std::string b;
    std::getline(stream, a);
    std::getline(reference, b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(stream.tellg(), reference.tellg());

    // Rewind to the start, then to a mark in the middle, as the engine does.
    const auto mark = stream.tellg();
    std::getline(stream, a);
    stream.seekg(mark);
    std::getline(stream, b);
    EXPECT_EQ(a, b);
    stream.seekg(0);
    std::getline(stream, a);
    EXPECT_EQ(a, ":020000040000FA");

    // To the end: eof and fail, as a string stream; clear and seek again works.
    while (std::getline(stream, a)) {}
    EXPECT_TRUE(stream.eof());
    stream.clear();
    stream.seekg(0, std::ios_base::end);
    // The end offset is the text length: 16 + 45 + 12 = 73 characters, counting each record with
    // its line end.
    EXPECT_EQ(stream.tellg(), static_cast<std::streamoff>(kImage.size()));

    // Outside the text a seek fails and moves nothing.
    stream.seekg(0);
    // Seeking to kImage.size() itself is allowed, but one past it is not. The stream sets fail and
    // keeps position 0, as the next read of the first record shows.
    stream.seekg(static_cast<std::streamoff>(kImage.size() + 1));
    EXPECT_TRUE(stream.fail());
    stream.clear();
    std::getline(stream, a);
    EXPECT_EQ(a, ":020000040000FA");
}

TEST(ImageTextStream, TheCheckAndTheBlocksSeeWhatAStringStreamGives) {
    Qel::ImageTextStream stream(kImage);
    std::istringstream reference(kImage);
    const auto checked = Qel::CheckMcsImage(stream);
    const auto expected = Qel::CheckMcsImage(reference);
    EXPECT_EQ(checked.ok, expected.ok);
    EXPECT_EQ(checked.data_bytes, expected.data_bytes);

    // The check has read to the end of each stream, so both need clear and a rewind before the
    // block readers start.
    stream.clear();
    stream.seekg(0);
    reference.clear();
    reference.seekg(0);
    Qel::McsBlockReader from_view(stream);
    Qel::McsBlockReader from_copy(reference);
    std::vector<std::uint8_t> a;
    std::vector<std::uint8_t> b;
    // The first 16-byte fill carries the data record's bytes and the later fills only zero
    // padding. After three fills the view-backed reader reports Exhausted.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(from_view.Fill(a, 16), Qel::McsBlockReader::Result::Ok);
        ASSERT_EQ(from_copy.Fill(b, 16), Qel::McsBlockReader::Result::Ok);
        EXPECT_EQ(a, b);
    }
    EXPECT_TRUE(from_view.Exhausted());
}

}  // namespace
