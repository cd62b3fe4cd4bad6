#include "logging/PrivateFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace Qel::Logging {

namespace {

// What is wrong with an entry that is there, judged from its own status
// (not the status of what a symbolic link points to); "" when nothing is.
std::string FolderProblem(const struct stat& info, const std::string& shown) {
    if (S_ISLNK(info.st_mode)) {
        return shown + " is a symbolic link";
    }
    if (!S_ISDIR(info.st_mode)) {
        return shown + " is not a folder";
    }
    if (info.st_uid != ::geteuid()) {
        return shown + " belongs to another user";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return shown + " can be written by other users";
    }
    return {};
}

std::string JoinShown(const std::string& folder, const std::string& name) {
    if (folder.empty()) {
        return name;
    }
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

PrivateFolder::PrivateFolder(State state, int fd, std::string path, std::string problem)
    : state_(state), fd_(fd), path_(std::move(path)), problem_(std::move(problem)) {}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)),
      problem_(std::move(other.problem_)) {
    other.state_ = State::Unavailable;
}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        state_ = std::exchange(other.state_, State::Unavailable);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        problem_ = std::move(other.problem_);
    }
    return *this;
}

PrivateFolder::~PrivateFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

PrivateFolder PrivateFolder::Open(int parent_fd, const std::string& name, const std::string& shown,
                                  std::optional<mode_t> create_mode) {
    if (create_mode) {
        // The mode is asked for explicitly; the umask can only take bits away,
        // so the folder never starts out writable by others. An existing
        // entry (EEXIST) is judged below like any other.
        ::mkdirat(parent_fd, name.c_str(), *create_mode);
    }
    // O_NOFOLLOW refuses a symbolic link in the last component, O_DIRECTORY
    // anything that is not a folder (a FIFO is refused before it could wait).
    const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int open_error = errno;
        struct stat info {};
        if (::fstatat(parent_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return {State::Unavailable, -1, shown, shown + " cannot be made (" + std::strerror(open_error) + ")"};
        }
        std::string problem = FolderProblem(info, shown);
        if (problem.empty()) {
            problem = shown + " cannot be opened (" + std::strerror(open_error) + ")";
        }
        return {State::Unfit, -1, shown, problem};
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return {State::Unfit, -1, shown, shown + " cannot be examined (" + std::strerror(error) + ")"};
    }
    std::string problem = FolderProblem(info, shown);
    if (!problem.empty()) {
        ::close(fd);
        return {State::Unfit, -1, shown, problem};
    }
    return {State::Usable, fd, shown, {}};
}

PrivateFolder PrivateFolder::OpenPath(const std::string& path, std::optional<mode_t> create_mode) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') {
        trimmed.pop_back();
    }
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) {
        return Open(AT_FDCWD, trimmed.empty() ? "." : trimmed, path, create_mode);
    }
    const std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string name = trimmed.substr(slash + 1);
    if (name.empty()) {
        // The root folder itself.
        return Open(AT_FDCWD, parent, path, std::nullopt);
    }
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (parent_fd < 0) {
        const int error = errno;
        return {State::Unavailable, -1, path, parent + " cannot be opened (" + std::strerror(error) + ")"};
    }
    PrivateFolder folder = Open(parent_fd, name, JoinShown(parent, name), create_mode);
    ::close(parent_fd);
    return folder;
}

std::string PrivateFolder::PinnedPath() const {
    if (fd_ < 0) {
        return path_;
    }
    // Only when the link really leads here: /proc may be missing or be
    // another process's view in some containers.
    const std::string pinned = "/proc/self/fd/" + std::to_string(fd_);
    struct stat through_proc {};
    struct stat held {};
    if (::stat(pinned.c_str(), &through_proc) == 0 && ::fstat(fd_, &held) == 0 &&
        through_proc.st_dev == held.st_dev && through_proc.st_ino == held.st_ino) {
        return pinned;
    }
    return path_;
}

std::optional<std::string> PrivateFolder::FindUnfitEntry(const std::string& glob) const {
    if (fd_ < 0) {
        return std::nullopt;
    }
    // fdopendir takes the descriptor over; reading through a copy keeps ours.
    const int copy = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(copy);
    if (dir == nullptr) {
        ::close(copy);
        return std::nullopt;
    }
    std::optional<std::string> found;
    while (!found) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            break;
        }
        if (::fnmatch(glob.c_str(), entry->d_name, 0) != 0) {
            continue;
        }
        struct stat info {};
        if (::fstatat(fd_, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        const std::string shown = JoinShown(path_, entry->d_name);
        if (S_ISLNK(info.st_mode)) {
            found = shown + " is a symbolic link";
        } else if (!S_ISREG(info.st_mode)) {
            found = shown + " is not a regular file";
        }
    }
    ::closedir(dir);
    return found;
}

int PrivateFolder::Release() {
    state_ = State::Unavailable;
    return std::exchange(fd_, -1);
}

}  // namespace Qel::Logging
