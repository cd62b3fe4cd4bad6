#include "tests/support/umockdev/UmockdevPreload.h"

#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace QelTest {

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

std::vector<std::string> LoadedObjects() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
                static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
            }
            return 0;
        },
        &names);
    return names;
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool UmockdevPreloaded() {
    for (const std::string& name : LoadedObjects()) {
        if (BaseName(name).starts_with("libumockdev-preload.so")) return true;
    }
    return false;
}

void EnsureUmockdevPreload(int argc, char** argv) {
    (void)argc;
    if (UmockdevPreloaded()) return;

    // GCC's sanitizer runtimes are shared objects that must come first in
    // LD_PRELOAD, or ASan refuses to start (and silencing that check hides
    // its read/write/ioctl interceptors). Take the ones this process loaded.
    std::string preload;
    bool tsan = false;
    for (const std::string& name : LoadedObjects()) {
        const std::string base = BaseName(name);
        const bool runtime = base.starts_with("libasan.so") || base.starts_with("libtsan.so") ||
                             base.starts_with("libubsan.so") || base.starts_with("liblsan.so");
        if (!runtime) continue;
        tsan = tsan || base.starts_with("libtsan.so");
        if (!preload.empty()) preload += ':';
        preload += name;
    }
    if (!preload.empty()) preload += ':';
    preload += kPreload;
    if (const char* old = std::getenv("LD_PRELOAD"); old != nullptr && old[0] != '\0') {
        preload += ':';
        preload += old;
    }
    setenv("LD_PRELOAD", preload.c_str(), 1);

#ifdef QEL_TSAN_SUPPRESSIONS
    if (tsan) {
        // GLib's futex locks are invisible to ThreadSanitizer, so umockdev's
        // own worker looks racy; races in our code are still reported.
        std::string options = std::getenv("TSAN_OPTIONS") ? std::getenv("TSAN_OPTIONS") : "";
        if (!options.empty()) options += ':';
        options += "suppressions=" QEL_TSAN_SUPPRESSIONS;
        setenv("TSAN_OPTIONS", options.c_str(), 1);
    }
#endif

    // Exec the program itself rather than argv[0], so the process keeps its
    // name and a relative argv[0] cannot pick another binary.
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        std::fprintf(stderr, "cannot find this program to run it with %s\n", kPreload);
        std::exit(127);
    }
    self[n] = '\0';
    execv(self, argv);
    std::fprintf(stderr, "cannot run %s with %s: %s\n", self, kPreload, std::strerror(errno));
    std::exit(127);
}

}  // namespace QelTest
