// LoadMcsImage: reads an MCS image file once, whole, into memory and checks
// it, so that the bytes later streamed to a device are exactly the bytes that
// were checked, whatever the file is: a regular file that is replaced after
// the check, a pipe or process substitution that can be read only once, or a
// FIFO.
//
// Input is bounded so that no file can hold the caller for long: a line may
// be at most MaxLineLength characters (the longest Intel-HEX record, 255 data
// bytes, plus a carriage return), and the whole text at most MaxImageText
// bytes. Reading stops at the first line over the limit, so an endless source
// without line ends (/dev/zero) ends at once.
//
// No state, no locks; runs on the caller's thread and blocks while the file
// (a FIFO, a pipe) has nothing to read yet. Failure shows in the result:
// `opened` false when the file cannot be opened, otherwise `check` says what
// is wrong and where.
#pragma once

#include <cstddef>
#include <string>

#include "upgrade/McsImageCheck.h"

namespace Qel {

struct McsImageFile {
    static constexpr std::size_t MaxLineLength = 1 + 2 * (255 + 5) + 1;
    static constexpr std::size_t MaxImageText = 64u << 20;

    bool opened = false;
    std::string text;           // the whole file as read (empty after a failure)
    McsImageCheckResult check;  // ok only when the text is a sound image
};

McsImageFile LoadMcsImage(const std::string& path);

}  // namespace Qel
