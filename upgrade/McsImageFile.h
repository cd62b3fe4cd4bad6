// LoadMcsImage: reads an MCS image file once and checks it while reading,
// keeping only the data it decodes (McsImageData), never the whole text. What
// is later sent to a device is exactly what was checked, whatever the file
// is: a regular file that is replaced after the check, a pipe or process
// substitution that can be read only once, or a FIFO.
//
// The file is read in bounded chunks and checked line by line as it comes;
// the first fault ends the reading, with the line it is on. Input is bounded
// so that no file can hold the caller for long: a line may be at most
// kMaxLineLength characters (the longest Intel-HEX record, 255 data bytes,
// plus a carriage return), and the whole text at most kMaxImageText bytes.
// Reading stops at the first line over the limit, so an endless source
// without line ends (/dev/zero) ends at once.
//
// No state, no locks; runs on the caller's thread and blocks while the file
// (a FIFO, a pipe) has nothing to read yet. Failure shows in the result:
// `opened` false when the file cannot be opened, otherwise `check` says what
// is wrong and where (and `data` is then empty).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "upgrade/McsImageCheck.h"
#include "upgrade/McsImageData.h"

namespace Qel {

struct McsImageFile {
    static constexpr std::size_t kMaxLineLength = 1 + 2 * (255 + 5) + 1;
    static constexpr std::size_t kMaxImageText = 64u << 20;

    bool opened = false;
    McsImageData data;          // the checked image's data (empty after a failure)
    McsImageCheckResult check;  // ok only when the file is a sound image
};

// `on_read`, when given, sees every chunk of the file's bytes as it is read
// (before it is checked), so that a caller can digest the very bytes that
// were checked without reading the file a second time.
McsImageFile LoadMcsImage(const std::string& path, const std::function<void(std::string_view)>& on_read = {});

}  // namespace Qel
