// Keeps the programs a test starts (ip, which builds the test network) free
// of this test program's preloads, a sanitizer runtime or umockdev's among
// them, for as long as it lives; the preloads are restored afterwards.
#pragma once

#include <cstdlib>
#include <string>

namespace QelTest {

class WithoutPreload {
public:
    WithoutPreload() {
        if (const char* value = std::getenv("LD_PRELOAD")) saved_ = value;
        unsetenv("LD_PRELOAD");
    }
    ~WithoutPreload() {
        if (!saved_.empty()) setenv("LD_PRELOAD", saved_.c_str(), 1);
    }
    WithoutPreload(const WithoutPreload&) = delete;
    WithoutPreload& operator=(const WithoutPreload&) = delete;

private:
    std::string saved_;
};

}  // namespace QelTest
