#include "logging/SettingsScreen.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Qel::Logging {

bool SettingsTextAcceptable(std::string_view text) {
    if (text.size() > kMaxSettingsBytes) {
        return false;
    }
    int depth = 0;
    for (const char c : text) {
        switch (c) {
            case '(':
            case '[':
            case '{':
                if (++depth > kMaxSettingsNesting) {
                    return false;
                }
                break;
            case ')':
            case ']':
            case '}':
                if (depth > 0) {
                    --depth;
                }
                break;
            case '\n':
                // Every value ends with its line, so nesting cannot carry over.
                depth = 0;
                break;
            default:
                break;
        }
    }
    return true;
}

std::optional<std::string> ReadSettingsText(const std::string& path) {
    return ReadSettingsText(AT_FDCWD, path);
}

std::optional<std::string> ReadSettingsText(int folder_fd, const std::string& name) {
    // Opened without waiting: opening a FIFO for reading would otherwise wait
    // for a writer that may never come, before the scan has even begun.
    const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    // Only a regular file is a settings file; a FIFO, a device or a folder
    // might never end or never answer.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // One byte beyond the limit is enough to tell that the file is too large.
    std::string text(kMaxSettingsBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

}  // namespace Qel::Logging
