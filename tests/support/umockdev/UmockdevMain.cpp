// main() for test programs that build umockdev test beds.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/support/umockdev/UmockdevPreload.h"

int main(int argc, char** argv) {
    QelTest::EnsureUmockdevPreload(argc, argv);
    // A test bed's tty nodes are pseudo-terminals; a process without a
    // controlling terminal that opens one acquires it and would be killed
    // by SIGHUP when the device side closes.
    std::signal(SIGHUP, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
