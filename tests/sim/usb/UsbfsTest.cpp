// The usbfs requests of an emulated device node, issued directly: what the
// kernel would answer for discards, reaps and claims, and poll readiness.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <vector>

#include "sim/Device.h"
#include "sim/usb/SuperSpeedSystem.h"
#include "sim/usb/UsbTestBed.h"
#include "tests/sim/SimHost.h"

namespace {

using namespace std::chrono_literals;
using QelSim::SuperSpeedSystem;

// Each test opens the emulated system's device node in SetUp. system_ is built from bed_ and
// device_, which are declared before it. fd_ stays -1 until the open succeeds, so TearDown closes
// it only when it is open.
class UsbfsTest : public testing::Test {
protected:
    void SetUp() override {
        fd_ = open(system_.Emulation().DevNode().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(fd_, 0) << std::strerror(errno);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
    }

    // The buffer must outlive the URB until it is reaped. The reap returns the address of the
    // usbdevfs_urb that was submitted, so tests compare against their local copy.
    usbdevfs_urb Urb(unsigned char endpoint, std::vector<std::uint8_t>& buffer) const {
        usbdevfs_urb urb{};
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = endpoint;
        urb.buffer = buffer.data();
        urb.buffer_length = static_cast<int>(buffer.size());
        return urb;
    }
    // On a usbfs node, POLLOUT signals a finished URB waiting to be reaped.
    bool Ready(int timeout_ms) const {
        pollfd entry{fd_, POLLOUT, 0};
        return poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLOUT) != 0;
    }
    void Command() {
        std::vector<std::uint8_t> request = QelSimTest::Read(0x13, 0, 16);
        request.resize(24, 0);
        usbdevfs_urb write = Urb(SuperSpeedSystem::kCommandOut, request);
        ASSERT_EQ(ioctl(fd_, USBDEVFS_SUBMITURB, &write), 0);
        void* reaped = nullptr;
        ASSERT_EQ(ioctl(fd_, USBDEVFS_REAPURB, &reaped), 0);
        EXPECT_EQ(reaped, &write);
    }

    QelSim::UsbTestBed bed_;
    QelSim::Device device_{QelSim::DefaultProfile()};
    SuperSpeedSystem system_{bed_, device_};
    int fd_ = -1;
};

TEST_F(UsbfsTest, DiscardCancelsOnlyAPendingUrb) {
    std::vector<std::uint8_t> buffer(76);
    usbdevfs_urb read = Urb(SuperSpeedSystem::kResponseIn, buffer);
    ASSERT_EQ(ioctl(fd_, USBDEVFS_SUBMITURB, &read), 0);
    EXPECT_FALSE(Ready(0));  // nothing to reap: the node is not writable
    void* reaped = nullptr;
    // A non-blocking reap fails with EAGAIN while the only URB is still pending.
    EXPECT_EQ(ioctl(fd_, USBDEVFS_REAPURBNDELAY, &reaped), -1);
    EXPECT_EQ(errno, EAGAIN);

    ASSERT_EQ(ioctl(fd_, USBDEVFS_DISCARDURB, &read), 0);
    EXPECT_TRUE(Ready(1000));
    // Cancelled but not reaped: a second discard finds nothing pending.
    EXPECT_EQ(ioctl(fd_, USBDEVFS_DISCARDURB, &read), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(ioctl(fd_, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(reaped, &read);
    // -ENOENT is the status given to a discarded URB.
    EXPECT_EQ(read.status, -ENOENT);
    EXPECT_FALSE(Ready(0));
}

TEST_F(UsbfsTest, BlockingReapWaitsForTheUrbToEnd) {
    std::vector<std::uint8_t> buffer(64);
    usbdevfs_urb read = Urb(SuperSpeedSystem::kInterruptIn, buffer);
    read.type = USBDEVFS_URB_TYPE_INTERRUPT;
    ASSERT_EQ(ioctl(fd_, USBDEVFS_SUBMITURB, &read), 0);
    // The blocking reap runs on its own thread. The 50 ms wait shows it does not return while the
    // interrupt URB is pending.
    auto reap = std::async(std::launch::async, [this] {
        void* reaped = nullptr;
        return ioctl(fd_, USBDEVFS_REAPURB, &reaped) == 0 ? reaped : nullptr;
    });
    EXPECT_EQ(reap.wait_for(50ms), std::future_status::timeout);
    // The preload lets one ioctl of a process through at a time, so the URB
    // is ended from the device's side, not by a second request.
    system_.PushInterrupt({1, 2, 3, 4, 5});
    ASSERT_EQ(reap.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(reap.get(), &read);
    EXPECT_EQ(read.status, 0);
    // The five pushed bytes fill the URB: its length is 5 and buffer[4] holds the last byte, 5.
    EXPECT_EQ(read.actual_length, 5);
    EXPECT_EQ(buffer[4], 5);
}

TEST_F(UsbfsTest, RequestsAnswerAsTheKernelDoes) {
    unsigned interface = 0;
    usbdevfs_getdriver driver{};
    usbdevfs_ioctl disconnect{0, static_cast<int>(USBDEVFS_DISCONNECT), nullptr};
    std::uint32_t capabilities = 0;
    std::vector<std::uint8_t> buffer(64);
    usbdevfs_urb iso = Urb(SuperSpeedSystem::kResponseIn, buffer);
    iso.type = USBDEVFS_URB_TYPE_ISO;
    // 0x84 is absent from the descriptors, so submitting to it fails with ENOENT.
    usbdevfs_urb missing = Urb(0x84, buffer);
    const struct {
        const char* name;
        unsigned long request;
        void* arg;
        int error;  // 0: succeeds
    } cases[] = {
        {"capabilities", USBDEVFS_GET_CAPABILITIES, &capabilities, 0},
        {"claim", USBDEVFS_CLAIMINTERFACE, &interface, 0},
        {"no kernel driver", USBDEVFS_GETDRIVER, &driver, ENODATA},
        {"nothing to detach", USBDEVFS_IOCTL, &disconnect, ENODATA},
        {"iso", USBDEVFS_SUBMITURB, &iso, EINVAL},
        {"no such endpoint", USBDEVFS_SUBMITURB, &missing, ENOENT},
        {"release", USBDEVFS_RELEASEINTERFACE, &interface, 0},
        {"release twice", USBDEVFS_RELEASEINTERFACE, &interface, EINVAL},
        {"reset", USBDEVFS_RESET, nullptr, 0},
    };
    // The cases run in table order. The release succeeds only because the earlier claim did, and
    // the second release then fails with EINVAL.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        const int result = ioctl(fd_, c.request, c.arg);
        EXPECT_EQ(result == 0 ? 0 : errno, c.error);
    }
    EXPECT_NE(capabilities & USBDEVFS_CAP_NO_PACKET_SIZE_LIM, 0u);

    // A standard device GET_STATUS request: direction IN, request 0, length 2. USBDEVFS_CONTROL
    // returns the number of bytes received.
    usbdevfs_ctrltransfer get_status{0x80, 0, 0, 0, 2, 1000, buffer.data()};
    EXPECT_EQ(ioctl(fd_, USBDEVFS_CONTROL, &get_status), 2);
}

TEST_F(UsbfsTest, UnplugHangsUpTheNodeAndEndsPendingUrbs) {
    std::vector<std::uint8_t> buffer(76);
    usbdevfs_urb read = Urb(SuperSpeedSystem::kResponseIn, buffer);
    ASSERT_EQ(ioctl(fd_, USBDEVFS_SUBMITURB, &read), 0);
    // The unplug makes poll report an error or hangup. The pending URB can still be reaped once,
    // with -ENODEV, and after that both reaping and submitting fail with ENODEV.
    system_.Unplug();
    pollfd entry{fd_, POLLOUT, 0};
    ASSERT_EQ(poll(&entry, 1, 1000), 1);
    EXPECT_NE(entry.revents & (POLLERR | POLLHUP), 0);
    void* reaped = nullptr;
    ASSERT_EQ(ioctl(fd_, USBDEVFS_REAPURBNDELAY, &reaped), 0);
    EXPECT_EQ(read.status, -ENODEV);
    EXPECT_EQ(ioctl(fd_, USBDEVFS_REAPURBNDELAY, &reaped), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(ioctl(fd_, USBDEVFS_SUBMITURB, &read), -1);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace
