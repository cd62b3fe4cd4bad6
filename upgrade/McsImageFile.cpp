#include "upgrade/McsImageFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "upgrade/ImageTextStream.h"

namespace Qel {
namespace {

McsImageFile Refuse(McsImageFile file, std::size_t line, std::string message) {
    file.text.clear();
    file.check = McsImageCheckResult{};
    file.check.line = line;
    file.check.message = std::move(message);
    return file;
}

}  // namespace

McsImageFile LoadMcsImage(const std::string& path) {
    McsImageFile file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return file;
    file.opened = true;
    // Growing the text by doubling would hold the old and the new copy at
    // once; a regular file says how much room it needs.
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
        static_cast<std::size_t>(info.st_size) <= McsImageFile::MaxImageText) {
        file.text.reserve(static_cast<std::size_t>(info.st_size));
    }

    std::size_t line = 1;
    std::size_t line_length = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return Refuse(std::move(file), line, "reading the image failed");
        }
        if (got == 0) break;
        const std::size_t count = static_cast<std::size_t>(got);
        if (file.text.size() + count > McsImageFile::MaxImageText) {
            ::close(fd);
            return Refuse(std::move(file), 0,
                          "the image is larger than " + std::to_string(McsImageFile::MaxImageText >> 20) + " MiB");
        }
        for (const char* at = buffer; at < buffer + count;) {
            const auto* end = static_cast<const char*>(std::memchr(at, '\n', buffer + count - at));
            line_length += static_cast<std::size_t>((end != nullptr ? end : buffer + count) - at);
            if (line_length > McsImageFile::MaxLineLength) {
                ::close(fd);
                return Refuse(std::move(file), line,
                              "line longer than " + std::to_string(McsImageFile::MaxLineLength - 1) +
                                  " characters (an MCS record has at most that many)");
            }
            if (end == nullptr) break;
            ++line;
            line_length = 0;
            at = end + 1;
        }
        file.text.append(buffer, count);
    }
    ::close(fd);

    ImageTextStream image(file.text);
    file.check = CheckMcsImage(image);
    if (!file.check) file.text.clear();
    return file;
}

}  // namespace Qel
