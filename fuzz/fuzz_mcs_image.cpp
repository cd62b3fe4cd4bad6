// An MCS image as the utility meets it: the whole-image check, then the block
// reader that streams it. Whatever the check accepts, the reader must stream
// without a stream error, and exactly the data bytes the check counted; the
// data the line-by-line check keeps must be the bytes those blocks carry.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "upgrade/McsBlockReader.h"
#include "upgrade/McsImageCheck.h"
#include "upgrade/McsImageData.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::istringstream checked(text);
    const Qel::McsImageCheckResult check = Qel::CheckMcsImage(checked);
    Check(check.ok || !check.message.empty());

    Qel::McsImageData decoded;
    Qel::McsImageChecker checker(&decoded);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line) && checker.TakeLine(line);) {
    }
    const Qel::McsImageCheckResult kept = checker.Finish();
    Check(kept.ok == check.ok && kept.line == check.line);
    if (kept.ok) Check(decoded.Size() == kept.data_bytes);
    std::size_t data_offset = 0;

    // Block sizes as the engine asks for them: multiples of 16 up to 64.
    const std::size_t block_size = 16 * (1 + (size % 4));
    std::istringstream streamed(text);
    Qel::McsBlockReader reader(streamed);
    std::vector<std::uint8_t> block;
    std::size_t blocks = 0;
    // Every Fill consumes a line or ends the stream, so this bound is never
    // reached by a reader that works.
    const std::size_t limit = size + 2;
    for (; blocks < limit && !reader.Exhausted(); ++blocks) {
        const auto result = reader.Fill(block, block_size);
        if (result != Qel::McsBlockReader::Result::Ok) {
            Check(!check.ok);
            return 0;
        }
        Check(block.size() == block_size);
        if (check.ok) {
            std::uint8_t expected[64] = {};
            data_offset += decoded.Read(data_offset, expected, block_size);
            Check(std::equal(block.begin(), block.end(), expected));
        }
    }
    Check(blocks < limit);
    if (check.ok) {
        const std::uint64_t needed = (check.data_bytes + block_size - 1) / block_size;
        Check(blocks >= needed && blocks <= needed + 1);
    }
    return 0;
}
