/*
 * Opens the file, reads it in 64 KiB blocks, splits the blocks at line feeds and passes each line
 * to an McsImageChecker that decodes into the result's data. A line split between blocks is
 * gathered in partial. The limits on line length and total text end the reading early, and every
 * exit after opening goes through finish, which stores the check result and clears the data on
 * failure.
 */
#include "upgrade/McsImageFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace Qel {
namespace {

// Closes the file however the reading ends.
struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

}  // namespace

McsImageFile LoadMcsImage(const std::string& path, const std::function<void(std::string_view)>& on_read) {
    McsImageFile file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file;
    file.opened = true;
    // Declared after the open succeeds, so the descriptor is closed on every later return,
    // including those through refuse and finish.
    const FileCloser closer{fd};

    McsImageChecker checker(&file.data);
    // A line split between two reads is gathered here; the length limit keeps
    // it short.
    std::string partial;
    partial.reserve(McsImageFile::kMaxLineLength + 1);
    // 1-based and advanced only after a complete line, so a read error or an overlong line is
    // reported on the line being read.
    std::size_t line = 1;
    std::size_t line_length = 0;
    std::size_t total = 0;
    char buffer[1 << 16];
    // Every way out: a refused image keeps no data.
    const auto finish = [&] {
        // Finish runs before file is moved, since the checker writes into file.data.
        file.check = checker.Finish();
        if (!file.check) file.data.Clear();
        return std::move(file);
    };
    const auto refuse = [&](std::size_t at, std::string message) {
        checker.Refuse(at, std::move(message));
        return finish();
    };
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return refuse(line, "reading the image failed");
        if (got == 0) break;
        const std::size_t count = static_cast<std::size_t>(got);
        if (on_read) on_read(std::string_view(buffer, count));
        total += count;
        if (total > McsImageFile::kMaxImageText) {
            return refuse(0, "the image is larger than " + std::to_string(McsImageFile::kMaxImageText >> 20) + " MiB");
        }
        for (const char* at = buffer; at < buffer + count;) {
            const auto* end = static_cast<const char*>(std::memchr(at, '\n', buffer + count - at));
            const char* stop = end != nullptr ? end : buffer + count;
            // Kept across reads, so a line split between blocks is measured whole.
            line_length += static_cast<std::size_t>(stop - at);
            if (line_length > McsImageFile::kMaxLineLength) {
                return refuse(line, "line longer than " + std::to_string(McsImageFile::kMaxLineLength - 1) +
                                        " characters (an MCS record has at most that many)");
            }
            if (end == nullptr) {
                partial.append(at, stop);
                // No line feed in the rest of this block, so the fragment waits for the next read.
                break;
            }
            bool sound = false;
            if (partial.empty()) {
                // Nothing gathered, so the line is checked in place in the buffer, without a copy.
                sound = checker.TakeLine(std::string_view(at, static_cast<std::size_t>(stop - at)));
            } else {
                partial.append(at, stop);
                sound = checker.TakeLine(partial);
                partial.clear();
            }
            if (!sound) return finish();
            ++line;
            line_length = 0;
            at = end + 1;
        }
    }
    // The last line may have no line end.
    if (!partial.empty()) checker.TakeLine(partial);
    // A fault on a final line without a line feed is kept by the checker and reported by Finish.
    return finish();
}

}  // namespace Qel
