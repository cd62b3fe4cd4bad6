/*
 * Supplies test inputs for MCS images: a fixed list of mixed record sizes, and the flash byte
 * order of an image.
 */
#include "tests/support/McsImage.h"

#include <algorithm>

namespace QelTest {

std::vector<std::size_t> MixedRecordSizes() {
    return {16, 32, 4, 12, 28, 8, 64, 20, 252, 24, 36};
}

std::vector<std::uint8_t> FlashOrder(std::span<const std::uint8_t> image) {
    std::vector<std::uint8_t> flash(image.begin(), image.end());
    // A trailing partial group is copied unchanged: 01 02 03 04 05 becomes 04 03 02 01 05.
    for (std::size_t i = 0; i + 4 <= flash.size(); i += 4)
        std::reverse(flash.begin() + static_cast<std::ptrdiff_t>(i),
                     flash.begin() + static_cast<std::ptrdiff_t>(i + 4));
    return flash;
}

}  // namespace QelTest
