// Loading an image file: the check runs while the file is read in chunks, and
// only the decoded data is kept. The data must be exactly what the text
// streamed by the block reader would send, and a fault anywhere in the file,
// however many chunks in, must name its own line.
#include "upgrade/McsImageFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/McsImage.h"
#include "tests/support/NetNs.h"
#include "upgrade/McsBlockReader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string WriteText(const std::string& path, const std::string& text) {
    QelTest::WriteFileBytes(path, Bytes(text.begin(), text.end()));
    return path;
}

// Blocks of changing sizes, as the engine asks for them, until the data ends.
Bytes StreamBlocks(Qel::McsBlockReader& reader) {
    static constexpr std::size_t kSizes[] = {64, 48, 16, 32, 64, 64};
    Bytes sent;
    std::vector<std::uint8_t> block;
    for (std::size_t i = 0; !reader.Exhausted(); ++i) {
        const std::size_t size = kSizes[i % std::size(kSizes)];
        EXPECT_EQ(reader.Fill(block, size), Qel::McsBlockReader::Result::Ok);
        EXPECT_EQ(block.size(), size);
        sent.insert(sent.end(), block.begin(), block.end());
    }
    return sent;
}

TEST(LoadMcsImage, KeepsExactlyTheDataTheTextWouldSend) {
    QelTest::McsOptions mixed_crlf;
    mixed_crlf.record_sizes = QelTest::MixedRecordSizes();
    mixed_crlf.crlf = true;
    QelTest::McsOptions lower;
    lower.lower_case = true;
    const struct {
        const char* name;
        std::size_t size;  // several read chunks and several data chunks
        QelTest::McsOptions options;
    } cases[] = {
        {"16-byte records", 300u << 10, {}},
        {"mixed record sizes, CRLF", 200u << 10, mixed_crlf},
        {"lower-case hex", 140u << 10, lower},
        {"a single word", 4, {}},
    };
    QelTest::TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = QelTest::RandomImage(c.size, static_cast<std::uint32_t>(c.size + 7));
        const std::string text = QelTest::WriteMcs(image, c.options);
        const Qel::McsImageFile file = Qel::LoadMcsImage(WriteText(folder.Path() + "/image.mcs", text));
        ASSERT_TRUE(file.opened);
        ASSERT_TRUE(file.check.ok) << file.check.message << " at line " << file.check.line;
        EXPECT_EQ(file.check.data_bytes, image.size());
        EXPECT_EQ(file.data.Size(), image.size());

        // Both readers send the image, then zeros; they may differ only in
        // how many zero blocks it takes them to see the end.
        std::istringstream streamed(text);
        Qel::McsBlockReader from_text(streamed);
        Qel::McsBlockReader from_data(file.data);
        const Bytes flash = QelTest::FlashOrder(image);
        for (const Bytes& sent : {StreamBlocks(from_text), StreamBlocks(from_data)}) {
            ASSERT_GE(sent.size(), flash.size());
            EXPECT_TRUE(std::equal(flash.begin(), flash.end(), sent.begin())) << "data differs from the image";
            EXPECT_TRUE(std::all_of(sent.begin() + static_cast<std::ptrdiff_t>(flash.size()), sent.end(),
                                    [](std::uint8_t byte) { return byte == 0; }));
        }
    }
}

// Line starts of `text` (0-based offsets), one per line.
std::vector<std::size_t> LineStarts(const std::string& text) {
    std::vector<std::size_t> starts{0};
    for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();
         at = text.find('\n', at + 1)) {
        starts.push_back(at + 1);
    }
    return starts;
}

TEST(LoadMcsImage, AFaultInALateChunkNamesItsLine) {
    const std::string good = QelTest::WriteMcs(QelTest::RandomImage(400u << 10, 5));
    const std::vector<std::size_t> starts = LineStarts(good);
    // The line that a read of 64 KiB cuts in two, five reads in.
    std::size_t straddling = 0;
    while (starts[straddling + 1] <= 5 * 65536) ++straddling;
    ASSERT_LT(starts[straddling], 5u * 65536);
    const std::size_t last_data = starts.size() - 2;  // before the end-of-file record

    const auto wrong_checksum = [&](std::size_t index) {
        std::string text = good;
        const std::size_t end = text.find('\n', starts[index]) - 1;
        text[end] = text[end] == '0' ? '1' : '0';
        return text;
    };
    const struct {
        const char* name;
        std::string text;
        std::size_t line;  // 1-based
        const char* message;
    } cases[] = {
        {"checksum in the first chunk", wrong_checksum(3), 4, "checksum"},
        {"checksum of a line split between two reads", wrong_checksum(straddling), straddling + 1, "checksum"},
        {"checksum of the last data record", wrong_checksum(last_data), last_data + 1, "checksum"},
        {"a line without its colon, late", good.substr(0, starts[last_data]) + "x" + good.substr(starts[last_data] + 1),
         last_data + 1, "must start with ':'"},
        {"an overlong line split between reads",
         good.substr(0, starts[straddling]) + ":" + std::string(600, '0') + "\n" + good.substr(starts[straddling]),
         straddling + 1, "line longer than 521 characters"},
        {"an image cut short in the middle", good.substr(0, starts[straddling]), straddling, "end-of-file record"},
    };
    QelTest::TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Qel::McsImageFile file = Qel::LoadMcsImage(WriteText(folder.Path() + "/bad.mcs", c.text));
        ASSERT_TRUE(file.opened);
        EXPECT_FALSE(file.check.ok);
        EXPECT_EQ(file.check.line, c.line);
        EXPECT_NE(file.check.message.find(c.message), std::string::npos) << file.check.message;
        EXPECT_TRUE(file.data.Empty()) << "a refused image keeps no data";
    }
}

}  // namespace
