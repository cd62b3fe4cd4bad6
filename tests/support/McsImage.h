// McsImage: writes a byte image as MCS (Intel-HEX) text for tests (the
// simulator's writer, sim/SampleImage.h), and maps an image to the bytes a
// controller's flash holds after an upgrade.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/SampleImage.h"

namespace QelTest {

using QelSim::McsOptions;
using QelSim::McsRecordLine;
using QelSim::RandomImage;
using QelSim::WriteMcs;

// Record sizes of a "mixed" image: every size a record of a real file might
// have, so that blocks and records never line up.
std::vector<std::size_t> MixedRecordSizes();

// The host sends each 32-bit word least significant byte first: text
// AABBCCDD is programmed as DD CC BB AA. This is the flash content the image
// becomes (image bytes in file order, every group of four reversed).
std::vector<std::uint8_t> FlashOrder(std::span<const std::uint8_t> image);

}  // namespace QelTest
