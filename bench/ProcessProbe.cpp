// qel_bench_probe: runs a command and reports what it cost, for the network
// benchmarks' scripts: wall time, CPU time, peak RSS and context switches of
// the command (getrusage of the waited-for child, all its threads), and the
// peaks of its thread count and of its open file descriptors, sampled from
// /proc/PID while it runs.
//
//   qel_bench_probe --report FILE [--interval-ms N] -- COMMAND [ARGUMENT...]
//
// Writes one line of key=value pairs to FILE, apart from the command's own
// output. Exits with the command's status (128 + signal when a signal ended
// it, 127 when it could not start, 2 on a bad command line).
// A command that execs another (ip netns exec, env) is measured as the
// program it became: the pid stays the same.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

// Threads of `pid` as /proc says; 0 when it is gone.
int Threads(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "Threads:") {
            int count = 0;
            status >> count;
            return count;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

// Open file descriptors of `pid`; 0 when it is gone.
int Descriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return 0;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

double Seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char* argv[]) {
    int interval_ms = 10;
    const char* report_path = nullptr;
    int first = 1;
    for (; first + 1 < argc; first += 2) {
        if (std::strcmp(argv[first], "--interval-ms") == 0)
            interval_ms = std::max(1, std::atoi(argv[first + 1]));
        else if (std::strcmp(argv[first], "--report") == 0)
            report_path = argv[first + 1];
        else
            break;
    }
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (first >= argc || report_path == nullptr) {
        std::fprintf(stderr, "usage: qel_bench_probe --report FILE [--interval-ms N] -- COMMAND [ARGUMENT...]\n");
        return 2;
    }
    FILE* report = std::fopen(report_path, "we");
    if (report == nullptr) {
        std::fprintf(stderr, "qel_bench_probe: cannot write %s: %s\n", report_path, std::strerror(errno));
        return 2;
    }

    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "qel_bench_probe: fork: %s\n", std::strerror(errno));
        return 127;
    }
    if (child == 0) {
        execvp(argv[first], argv + first);
        std::fprintf(stderr, "qel_bench_probe: cannot run %s: %s\n", argv[first], std::strerror(errno));
        _exit(127);
    }
    int peak_threads = 0;
    int peak_fds = 0;
    int raw = 0;
    rusage usage{};
    for (;;) {
        const pid_t done = wait4(child, &raw, WNOHANG, &usage);
        if (done == child) break;
        if (done < 0 && errno != EINTR) {
            std::fprintf(stderr, "qel_bench_probe: wait4: %s\n", std::strerror(errno));
            return 127;
        }
        peak_threads = std::max(peak_threads, Threads(child));
        peak_fds = std::max(peak_fds, Descriptors(child));
        // The probe's own pace of sampling, not synchronisation.
        std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : 127;
    std::fprintf(report,
                 "wall=%.3f user=%.3f sys=%.3f maxrss_kb=%ld voluntary=%ld involuntary=%ld peak_threads=%d "
                 "peak_fds=%d status=%d\n",
                 wall, Seconds(usage.ru_utime), Seconds(usage.ru_stime), usage.ru_maxrss, usage.ru_nvcsw,
                 usage.ru_nivcsw, peak_threads, peak_fds, status);
    std::fclose(report);
    return status;
}
