// The umockdev main re-runs the program under the preload, sanitizer build
// or not, and a test bed's tty node then carries bytes to its device side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <umockdev.h>
#include <unistd.h>

#include "tests/support/umockdev/UmockdevPreload.h"

TEST(UmockdevPreload, TestBedTtyNodeCarriesBytesToItsDeviceSide) {
    ASSERT_TRUE(QelTest::UmockdevPreloaded());
    UMockdevTestbed* bed = umockdev_testbed_new();
    ASSERT_NE(bed, nullptr);
    GError* error = nullptr;
    ASSERT_TRUE(umockdev_testbed_add_from_string(bed,
                                                 "P: /devices/usb1/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0\n"
                                                 "N: ttyUSB0\n"
                                                 "E: SUBSYSTEM=tty\n"
                                                 "E: DEVNAME=/dev/ttyUSB0\n",
                                                 &error))
        << (error ? error->message : "");
    const int device_side = umockdev_testbed_get_dev_fd(bed, "/dev/ttyUSB0");
    ASSERT_GE(device_side, 0);
    const int host = open("/dev/ttyUSB0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(host, 0);
    ASSERT_EQ(write(host, "q", 1), 1);
    char c = 0;
    ASSERT_EQ(read(device_side, &c, 1), 1);
    EXPECT_EQ(c, 'q');
    close(host);
    g_object_unref(bed);
}
