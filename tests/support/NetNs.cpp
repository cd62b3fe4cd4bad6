/*
 * Builds isolated test networks by running the ip command through RunProcess, and moves the
 * process's main thread into a fresh network namespace before main through a static initializer.
 * NetNs creates and deletes one named namespace; the first one created also removes namespaces
 * left by dead test processes. AddVeth joins two namespaces and waits for carrier, and
 * RoutedNetwork chains three of them into a routed topology. ScopedNetNs moves the calling thread
 * into a namespace, while BackgroundProcess forks a program into one and logs its output to a
 * temporary file. SocketTable and WaitForPort read the kernel's /proc socket tables, and TempDir
 * and the file helpers handle test files.
 */
#include "tests/support/NetNs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace QelTest {

namespace {

// Runs before main: the main thread (the only one at that point, apart from
// a sanitizer's helper) leaves the machine's namespace for good.
struct Isolation {
    // Set only when unshare succeeded; otherwise error holds the reason shown by IsolationError
    // and thrown by NetNs.
    bool ok = false;
    std::string error;
    Isolation() {
        // The new namespace applies to the calling thread, and threads it starts later inherit it.
        if (unshare(CLONE_NEWNET) == 0) {
            ok = true;
        } else {
            error =
                std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno) + " (the network tests need root)";
        }
    }
};

// The function-local static is built once, by whichever caller comes first, so the initializer
// below and later callers all see the same outcome.
Isolation& TheIsolation() {
    static Isolation isolation;
    return isolation;
}

// A namespace-scope initializer forces the unshare to run during static initialization, before
// main starts any test thread.
[[maybe_unused]] const bool isolated_at_start = TheIsolation().ok;

const char* const kPrefix = "qelt";
const char* const kNetnsDir = "/run/netns";

// Used only for error messages: arguments are joined with single spaces and are not quoted.
std::string Join(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& a : argv) {
        if (!text.empty()) text += ' ';
        text += a;
    }
    return text;
}

// ip itself runs without the preloads this test program may carry (a
// sanitizer runtime's leak check fails ip's own exit); only a program it
// execs into a namespace keeps them, as that program may need them.
ProcessOptions PlainIp() {
    ProcessOptions options;
    options.stdin_dev_null = true;
    // RunProcess calls setenv in the child, so an empty value replaces whatever preload the test
    // program inherited.
    options.env["LD_PRELOAD"] = "";
    return options;
}

// Standard error is merged so that a thrown message carries ip's own complaint. A timeout or death
// by signal leaves exit_code at -1, so those cases throw as well.
std::string RunOrThrow(const std::vector<std::string>& argv, bool keep_preload = false) {
    // With keep_preload the environment passes through unchanged; RunChecked uses this for
    // programs run inside a namespace.
    ProcessOptions options = keep_preload ? ProcessOptions{} : PlainIp();
    options.merge_stderr = true;
    options.stdin_dev_null = true;
    options.timeout = std::chrono::milliseconds(30000);
    const ProcessResult result = RunProcess(argv, options);
    if (result.exit_code != 0) {
        throw std::runtime_error("command failed (status " + std::to_string(result.exit_code) + "): " + Join(argv) +
                                 ": " + result.output);
    }
    return result.output;
}

// Namespaces whose creating test process has gone (it crashed or was
// killed before its destructors ran).
void RemoveStaleNamespaces() {
    // Runs at most once per process, even when the directory cannot be opened.
    static bool done = false;
    if (done) return;
    done = true;
    DIR* dir = opendir(kNetnsDir);
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Names must look like "qelt<digits>_<tag>". For example, "qelt4242_far" yields the pid
        // 4242, and a name such as "qeltx_far" is skipped.
        if (name.rfind(kPrefix, 0) != 0) continue;
        const std::size_t underscore = name.find('_');
        if (underscore == std::string::npos) continue;
        const std::string digits = name.substr(std::strlen(kPrefix), underscore - std::strlen(kPrefix));
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        // Only ESRCH, meaning no such process, marks a namespace stale; EPERM means the process
        // exists, so that namespace is kept.
        if (kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(dir);
    for (const auto& name : stale) {
        // The result is ignored: a namespace that cannot be deleted is left behind and does not
        // fail the test.
        RunProcess({"ip", "netns", "delete", name}, PlainIp());
    }
}

}  // namespace

bool ProcessIsolated() {
    return TheIsolation().ok;
}
std::string IsolationError() {
    return TheIsolation().error;
}

// With pid 4242 and tag "router" the name is "qelt4242_router". Isolation is checked before any ip
// command runs, so a non-root run fails here.
NetNs::NetNs(const std::string& tag) : name_(std::string(kPrefix) + std::to_string(getpid()) + "_" + tag) {
    if (!ProcessIsolated()) throw std::runtime_error(IsolationError());
    RemoveStaleNamespaces();
    RunOrThrow({"ip", "netns", "add", name_});
    // If loopback cannot be raised, the namespace just added is deleted before the exception goes
    // on, because the destructor does not run for a failed constructor.
    try {
        RunOrThrow({"ip", "-n", name_, "link", "set", "lo", "up"});
    } catch (...) {
        RunProcess({"ip", "netns", "delete", name_}, PlainIp());
        throw;
    }
}

// Never throws: a failed delete is only reported on standard error.
NetNs::~NetNs() {
    ProcessOptions options = PlainIp();
    options.merge_stderr = true;
    const ProcessResult result = RunProcess({"ip", "netns", "delete", name_}, options);
    if (result.exit_code != 0) {
        std::fprintf(stderr, "NetNs: could not delete %s: %s\n", name_.c_str(), result.output.c_str());
    }
}

// Never throws and keeps the environment, including preloads. It uses RunProcess's default
// 60-second bound, and the result carries status and output for the test to check.
ProcessResult NetNs::Run(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    ProcessOptions options;
    options.stdin_dev_null = true;
    options.merge_stderr = true;
    return RunProcess(full, options);
}

std::string NetNs::RunChecked(const std::vector<std::string>& argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return RunOrThrow(full, true);
}

void AddVeth(const NetNs& left, const std::string& left_if, const std::string& left_cidr, const NetNs& right,
             const std::string& right_if, const std::string& right_cidr) {
    // Each end is created directly inside its namespace, so neither end ever appears in the
    // namespace the process runs in.
    RunOrThrow({"ip", "link", "add", left_if, "netns", left.Name(), "type", "veth", "peer", "name", right_if, "netns",
                right.Name()});
    RunOrThrow({"ip", "-n", left.Name(), "addr", "add", left_cidr, "brd", "+", "dev", left_if});
    RunOrThrow({"ip", "-n", right.Name(), "addr", "add", right_cidr, "brd", "+", "dev", right_if});
    RunOrThrow({"ip", "-n", left.Name(), "link", "set", left_if, "up"});
    RunOrThrow({"ip", "-n", right.Name(), "link", "set", right_if, "up"});
    // Until the kernel's link watcher has seen the carrier, the pair drops
    // every packet (it can take up to a second): wait for both ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // One deadline covers both ends, so the wait for the whole pair lasts at most 10 seconds in
    // total.
    for (const auto& [ns, link] : {std::pair{&left, left_if}, std::pair{&right, right_if}}) {
        // The -o flag puts the link on one line, which is then searched for "state UP".
        while (RunOrThrow({"ip", "-n", ns->Name(), "-o", "link", "show", "dev", link}).find("state UP") ==
               std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("link " + link + " in " + ns->Name() + " did not come up");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// The router and far namespaces exist before the body runs. If a step in the body throws, their
// destructors delete them again.
RoutedNetwork::RoutedNetwork(const NetNs& host) : router_("router"), far_("far") {
    AddVeth(host, "rt0", std::string(kHost) + "/24", router_, "near", std::string(kRouterNear) + "/24");
    // The router's end of the second pair is also named "far": interface names only need to be
    // unique within a namespace.
    AddVeth(router_, "far", std::string(kRouterFar) + "/24", far_, "eth0", std::string(kFar) + "/24");
    // The namespace's own forwarding switch: the machine's stays as it is.
    RunOrThrow({"ip", "netns", "exec", router_.Name(), "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"});
    // The host needs this route to reach the far subnet, and the far side needs its default route
    // so that replies travel back through the router.
    RunOrThrow({"ip", "-n", host.Name(), "route", "add", "203.0.113.0/24", "via", kRouterNear});
    RunOrThrow({"ip", "-n", far_.Name(), "route", "add", "default", "via", kRouterFar});
}

// The thread's current namespace is opened first so the destructor can return to it.
// /proc/thread-self refers to the calling thread, not to the process's main thread.
ScopedNetNs::ScopedNetNs(const NetNs& ns) {
    previous_fd_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous_fd_ < 0) throw std::runtime_error(std::string("open own netns: ") + std::strerror(errno));
    const std::string path = std::string(kNetnsDir) + "/" + ns.Name();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        // errno is saved before the close calls, because they may overwrite it.
        const std::string error = std::strerror(errno);
        if (fd >= 0) close(fd);
        close(previous_fd_);
        throw std::runtime_error("cannot enter " + path + ": " + error);
    }
    close(fd);
}

ScopedNetNs::~ScopedNetNs() {
    // setns acts on the calling thread, so the object must be destroyed on the thread that created
    // it.
    if (setns(previous_fd_, CLONE_NEWNET) != 0) {
        // Staying in a test namespace is still isolated, but say so.
        std::fprintf(stderr, "ScopedNetNs: cannot return: %s\n", std::strerror(errno));
    }
    close(previous_fd_);
}

// argv[0] must be a path, because execv does not search PATH. The argument array is built before
// fork so that the child only makes system calls.
BackgroundProcess::BackgroundProcess(const NetNs& ns, const std::vector<std::string>& argv) {
    char pattern[] = "/tmp/qelt_bg_XXXXXX";
    // mkstemp replaces the Xs and creates the file. Its path is kept for Output and is unlinked by
    // the destructor.
    const int log_fd = mkstemp(pattern);
    if (log_fd < 0) throw std::runtime_error(std::string("mkstemp: ") + std::strerror(errno));
    log_path_ = pattern;
    const std::string ns_path = std::string(kNetnsDir) + "/" + ns.Name();
    const int ns_fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns_fd < 0) {
        close(log_fd);
        throw std::runtime_error("cannot open " + ns_path);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // Only system calls from here on: the parent has other threads.
        if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, STDIN_FILENO);
        dup2(log_fd, STDOUT_FILENO);
        dup2(log_fd, STDERR_FILENO);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent's copies are closed; the child works only with its duplicated descriptors.
    close(ns_fd);
    close(log_fd);
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
}

BackgroundProcess::~BackgroundProcess() {
    Stop();
    if (!log_path_.empty()) unlink(log_path_.c_str());
}

// Returns -1 when no child is recorded or it was already stopped. A child that has already exited
// is reaped by the first waitpid, and that status is returned.
int BackgroundProcess::Stop() {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        pid_t done = 0;
        // Polls every 10 milliseconds for up to one second after SIGTERM before SIGKILL is sent.
        while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (done == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    // Clearing the pid makes a second Stop, and the destructor's Stop, return at once.
    pid_ = -1;
    return status;
}

bool BackgroundProcess::Running() const {
    if (pid_ <= 0) return false;
    siginfo_t info{};
    // WNOWAIT leaves an exited child reapable, so Stop can still collect its status. An si_pid of
    // 0 means no state change was found, so the child is still running.
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == 0;
}

// The table lists every socket of the network namespace that pid belongs to. A missing or
// unreadable file gives an empty vector.
std::vector<SocketRow> SocketTable(pid_t pid, const std::string& protocol) {
    std::vector<SocketRow> rows;
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/" + protocol);
    std::string line;
    std::getline(table, line);  // heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        SocketRow row;
        std::string remote;
        // A row such as "0: 0100007F:1F90 00000000:0000 0A ..." yields the local address
        // 0100007F:1F90 and state 0A. A short line yields a row with empty fields.
        fields >> slot >> row.local >> remote >> row.state;
        rows.push_back(std::move(row));
    }
    return rows;
}

bool BackgroundProcess::WaitForPort(const std::string& protocol, std::uint16_t port,
                                    std::chrono::milliseconds bound) const {
    char wanted[8];
    // Port 8080 becomes ":1F90". Eight bytes hold the colon, at most four hex digits for any
    // 16-bit port, and the terminator.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const SocketRow& row : SocketTable(pid_, protocol)) {
            // Only the port suffix is compared, so any local address matches. Only TCP rows must
            // also be in state 0A; a UDP socket counts as soon as it is bound.
            if (row.local.ends_with(wanted) && (protocol != "tcp" || row.state == "0A")) return true;
        }
        // The table is re-read every 20 milliseconds. Once the process has gone, its /proc entry
        // is missing and the wait runs until the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string BackgroundProcess::Output() const {
    // Reads the log as it stands at the time of the call; the program may still be adding to it.
    std::ifstream in(log_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TempDir::TempDir() {
    char pattern[] = "/tmp/qelt_dir_XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors are ignored so that the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // The stream state is checked only after writing, so a failed open and a short write both end
    // in the same exception.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace QelTest
