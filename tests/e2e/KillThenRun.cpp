// qel_kill_then_run MARKER PROGRAM [ARGUMENT...]: runs PROGRAM on a
// pseudo-terminal (so that its output is line-buffered and shows while it
// runs), kills it with SIGKILL as soon as MARKER appears in that output,
// prints one line saying how the first run ended ("first run: killed after
// MARKER; Program OK seen: no"), then runs PROGRAM once more in its own place
// (same standard output) and so ends with that run's status. Exits 2 when
// the first run ended, or 60 s passed, before MARKER appeared.
//
// A program of the tests' own build, so that it runs inside `qel_sim
// --usb-...` under the same sanitizer runtime as the utility (a shell would
// not start with it preloaded).
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qel_kill_then_run MARKER PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const std::string marker = argv[1];
    std::vector<char*> command(argv + 2, argv + argc);
    command.push_back(nullptr);

    int master = -1;
    const pid_t first = forkpty(&master, nullptr, nullptr, nullptr);
    if (first < 0) {
        std::perror("qel_kill_then_run: forkpty");
        return 2;
    }
    if (first == 0) {
        execv(command[0], command.data());
        _exit(127);
    }
    std::string seen;
    bool found = false;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!found && std::chrono::steady_clock::now() < bound) {
        pollfd ready{master, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0) break;  // the first run ended (its terminal hung up)
        seen.append(buffer, static_cast<std::size_t>(got));
        found = seen.find(marker) != std::string::npos;
    }
    kill(first, SIGKILL);
    int status = 0;
    waitpid(first, &status, 0);
    close(master);
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::printf("first run: %s after %s; Program OK seen: %s\n", killed ? "killed" : "ended",
                found ? marker.c_str() : "nothing", seen.find("Program OK") != std::string::npos ? "yes" : "no");
    std::fflush(stdout);
    if (!found) return 2;
    execv(command[0], command.data());
    std::perror("qel_kill_then_run: exec");
    return 127;
}
