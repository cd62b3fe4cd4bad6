#pragma once
// PrivateFolder: a folder the logging set-up may trust with the settings file
// or the log, held open so that what was checked is what gets used.
//
// A folder is fit when it is a real folder (not a symbolic link), belongs to
// the effective user and cannot be written by the group or by others: then
// nobody else can plant a symbolic link or a FIFO inside it, nor swap it for
// another folder while it is held open. Used by InitLogging on the thread
// that sets up logging; an object is not shared between threads.
//
// Failure is a state, never an exception: Unavailable when nothing is there
// and the folder cannot be made (a read-only or missing parent), Unfit when
// something is there that fails the checks; Problem() then says why, in a
// form that can follow "logging is switched off: ".

#include <sys/types.h>

#include <optional>
#include <string>

namespace Qel::Logging {

class PrivateFolder {
public:
    enum class State { Usable, Unavailable, Unfit };

    // Opens `name`, one path component, inside the open folder `parent_fd`
    // without following a symbolic link there. When nothing is there and
    // `create_mode` is given, the folder is made with that mode first.
    // `shown` is the folder's path as Problem() names it.
    static PrivateFolder Open(int parent_fd, const std::string& name, const std::string& shown,
                              std::optional<mode_t> create_mode);

    // The same for a whole path: every folder above the last component is
    // followed as the system resolves it (they are the user's or the system's
    // choice, like a /tmp that is a link), the last one is checked as above.
    static PrivateFolder OpenPath(const std::string& path, std::optional<mode_t> create_mode);

    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    ~PrivateFolder();

    State Status() const { return state_; }
    bool Usable() const { return state_ == State::Usable; }
    // The open folder; -1 unless Usable.
    int Fd() const { return fd_; }
    const std::string& Path() const { return path_; }
    // Why the folder is Unfit (or Unavailable); "" when Usable.
    const std::string& Problem() const { return problem_; }

    // A path that reaches this very folder even if the path it was opened by
    // is changed later: /proc/self/fd/N where the process can see it, else
    // Path(). Only meaningful while the object lives.
    std::string PinnedPath() const;

    // The first entry whose name matches the shell pattern `glob` and that is
    // not a regular file (a symbolic link, a FIFO, a device, a folder), as a
    // problem text; empty when there is none or when not Usable.
    std::optional<std::string> FindUnfitEntry(const std::string& glob) const;

    // Hands the descriptor over; the object is left Unavailable.
    int Release();

private:
    PrivateFolder(State state, int fd, std::string path, std::string problem);

    State state_;
    int fd_;
    std::string path_;
    std::string problem_;
};

}  // namespace Qel::Logging
