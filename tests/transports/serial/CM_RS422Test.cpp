// CM_RS422 on umockdev test beds: the real port list and the real open path,
// with the simulated system serving the device side of the bed's ttyUSB0.
#include "transports/serial/CM_RS422.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "messaging/IEventHandler.h"
#include "records/QELSystem.h"
#include "scan/ConnectionList.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/NetNs.h"
#include "tests/support/WaitFor.h"
#include "tests/support/umockdev/UmockdevPreload.h"
#include "tests/transports/serial/PtySimServer.h"
#include "transports/serial/SerialLine.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Qel::MessageEvent;
using QelTest::EventRecorder;

constexpr const char* kAdapter = "/dev/ttyUSB0";  // the simulated system answers here
constexpr const char* kSilent = "/dev/ttyUSB1";   // an adapter with nothing behind it

// A USB serial adapter: the tty (its node a pseudo-terminal unless `node` is
// false), its usb-serial port and the USB interface above them.
std::string UsbTty(const std::string& tty, const std::string& port, bool node = true) {
    const std::string interface = "/devices/pci0000:00/0000:00:14.0/usb1/" + port + "/" + port + ":1.0";
    return "P: " + interface + "/" + tty + "/tty/" + tty + (node ? "\nN: " + tty : "") + "\nE: DEVNAME=/dev/" + tty +
           "\nE: SUBSYSTEM=tty\n\nP: " + interface + "/" + tty +
           "\nE: SUBSYSTEM=usb-serial\nE: DRIVER=ftdi_sio\n\nP: " + interface +
           "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
}

QelSim::Profile SimProfile() {
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.serial = "SERIAL";
    return profile;
}

Qel::SerialTimings ShortTimings() {
    Qel::SerialTimings timings;
    timings.response_timeout_ms = 1000;
    timings.disconnect_poll = 20ms;
    return timings;
}

using QelTest::WaitFor;

// A bed with two USB adapters (ttyUSB0 served by the simulated system,
// ttyUSB1 silent) and a phantom built-in UART that is never probed.
class Rs422Bed : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QelTest::UmockdevPreloaded());
        bed_ = umockdev_testbed_new();
        Add(UsbTty("ttyUSB1", "1-2"));
        Add(UsbTty("ttyUSB0", "1-1"));
        Add("P: /devices/platform/serial8250\nE: SUBSYSTEM=platform\nE: DRIVER=serial8250\n");
        Add("P: /devices/platform/serial8250/tty/ttyS0\nE: DEVNAME=/dev/ttyS0\nE: SUBSYSTEM=tty\nA: type=0\\n\n");
        // A port whose node is no terminal: it opens but cannot be set up.
        Add(UsbTty("ttyUSB2", "1-3", false));
        gchar* root = umockdev_testbed_get_root_dir(bed_);  // ours to free
        const std::string dev = std::string(root) + "/dev";
        g_free(root);
        std::ofstream(dev + "/ttyUSB2") << "not a terminal";
        const int device_side = umockdev_testbed_get_dev_fd(bed_, kAdapter);
        ASSERT_GE(device_side, 0);
        server_ = std::make_unique<QelTest::PtySimServer>(device_side, SimProfile());
        ASSERT_TRUE(server_->Holding());
        manager_ = std::make_unique<Qel::CM_RS422>(ShortTimings());
        manager_->SetIdentityQuery([](Qel::QELSystem& system) { system.QueryIdentity(); });
    }
    void TearDown() override {
        manager_.reset();
        server_.reset();
        if (bed_ != nullptr) g_object_unref(bed_);
    }
    void Add(const std::string& record) {
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(bed_, record.c_str(), &error)) << (error ? error->message : "");
    }
    static Qel::NamedList<std::string> Filter(const std::vector<std::string>& ports) {
        Qel::NamedList<std::string> filter;
        for (const std::string& port : ports) filter.Append(port);
        return filter;
    }
    static std::vector<std::string> Names(const std::vector<Qel::QELSystem>& systems) {
        std::vector<std::string> names;
        for (const Qel::QELSystem& system : systems) names.push_back(system.PortName());
        return names;
    }
    // Waits for TransferDone and answers its parameter.
    static std::optional<int> Done(const EventRecorder& recorder) {
        if (!WaitFor([&] { return !recorder.Of(MessageEvent::TransferDone).empty(); })) return std::nullopt;
        return recorder.Of(MessageEvent::TransferDone).front().param1;
    }

    UMockdevTestbed* bed_ = nullptr;
    std::unique_ptr<QelTest::PtySimServer> server_;
    std::unique_ptr<Qel::CM_RS422> manager_;
};

TEST_F(Rs422Bed, DiscoverProbesTheFilteredPortsAndNamesTheSystemBySerialNumberAndPort) {
    struct Case {
        const char* name;
        std::vector<std::string> filter;
        std::vector<std::string> found;
    };
    const Case cases[] = {
        // Every adapter is probed; the silent one is skipped after its
        // timeout, the one that is no terminal at once.
        {"no filter", {}, {"SERIAL:/dev/ttyUSB0"}},
        {"the adapter", {kAdapter}, {"SERIAL:/dev/ttyUSB0"}},
        {"only the silent one", {kSilent}, {}},
        // Whole names only.
        {"a prefix", {"/dev/ttyUSB"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Qel::QELSystem> systems = manager_->Discover(Filter(c.filter));
        EXPECT_EQ(Names(systems), c.found);
        for (const Qel::QELSystem& system : systems) {
            EXPECT_TRUE(system.Controller().IsValid());
            EXPECT_TRUE(system.Synthesiser().IsValid());
        }
        EXPECT_FALSE(manager_->IsOpen());
    }
}

// A connection string names its port by the "/dev/" rule, before and after
// a discovery alike.
TEST_F(Rs422Bed, ConnectionStringsNameThePortThroughTheMapElseFromDevOn) {
    struct Case {
        const char* connect;
        std::optional<std::string> port;
    };
    const Case cases[] = {
        {"SERIAL:/dev/ttyUSB0", kAdapter},
        {"12345:/dev/ttyUSB0", kAdapter},
        {"/dev/ttyUSB0", kAdapter},
        {"12345:/dev/ttyUSB1", kSilent},
        {"12345:/dev/ttyUSB2", "/dev/ttyUSB2"},  // not a terminal: cannot be configured
        {"12345:/dev/ttyUSB7", "/dev/ttyUSB7"},  // named, but there is no such port
        {"12345:COM7", std::nullopt},            // another system's port names open nothing
        {"12345", std::nullopt},
        {"QelP9999", std::nullopt},  // a bare name names no port
    };
    for (const bool discovered : {false, true}) {
        // Before any discovery Connect probes the ports first.
        if (discovered) {
            ASSERT_EQ(Names(manager_->Discover(Filter({}))), std::vector<std::string>{"SERIAL:/dev/ttyUSB0"});
        }
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.connect) + (discovered ? " after discovery" : ""));
            manager_->Connect(c.connect);
            EXPECT_EQ(manager_->PortOf(c.connect), c.port);
            const bool exists = c.port == kAdapter || c.port == kSilent;
            EXPECT_EQ(manager_->IsOpen().load(), exists);
            if (c.port == kAdapter) {
                // Open on the simulated system: it answers.
                Qel::HostReport request(0x13, Qel::HostReport::Read, 0);
                request.LEN = 16;
                EXPECT_EQ(manager_->SendAndWait(request).PayloadText(), "SERIAL");
            }
            manager_->Disconnect();
            EXPECT_FALSE(manager_->IsOpen());
        }
    }
}

TEST_F(Rs422Bed, DiscoverWhileConnectedReturnsNothingAndLeavesTheConnection) {
    manager_->Connect(kAdapter);
    ASSERT_TRUE(manager_->IsOpen());
    EXPECT_TRUE(manager_->Discover(Filter({})).empty());
    EXPECT_TRUE(manager_->IsOpen());
    Qel::HostReport request(0x13, Qel::HostReport::Read, 0);
    request.LEN = 16;
    EXPECT_TRUE(manager_->SendAndWait(request).IsComplete());
}

TEST_F(Rs422Bed, BusyPortIsSkipped) {
    // Held by another process: it locks the port and waits to be told to go.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        Qel::SerialLine line;
        const char status = line.Open(kAdapter).status == Qel::SerialOpenStatus::Opened ? 'y' : 'n';
        [[maybe_unused]] ssize_t n = write(ready[1], &status, 1);
        char go = 0;
        n = read(release[0], &go, 1);
        _exit(0);
    }
    char status = 0;
    ASSERT_EQ(read(ready[0], &status, 1), 1);
    ASSERT_EQ(status, 'y');

    EXPECT_TRUE(manager_->Discover(Filter({kAdapter})).empty());
    manager_->Connect(kAdapter);
    EXPECT_FALSE(manager_->IsOpen());

    const char go = 1;
    ASSERT_EQ(write(release[1], &go, 1), 1);
    int exit_status = 0;
    ASSERT_EQ(waitpid(holder, &exit_status, 0), holder);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
    // Free again, the port is found.
    EXPECT_EQ(Names(manager_->Discover(Filter({kAdapter}))), std::vector<std::string>{"SERIAL:/dev/ttyUSB0"});
}

TEST_F(Rs422Bed, TransfersOf100BytesBothWays) {
    manager_->Connect(kAdapter);
    ASSERT_TRUE(manager_->IsOpen());
    Bytes pattern(100);
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(0xA0 + i);

    {
        EventRecorder recorder;
        recorder.SubscribeAll(*manager_);
        Qel::TransferData misaligned(pattern.begin(), pattern.end());
        EXPECT_FALSE(manager_->TransferToDevice(misaligned, 4, 0, nullptr));
        Qel::TransferData data(pattern.begin(), pattern.end());
        ASSERT_TRUE(manager_->TransferToDevice(data, 8, 0, nullptr));
        EXPECT_EQ(Done(recorder), 128);
        recorder.UnsubscribeAll(*manager_);
        // The refused transfer raised nothing: apart from the answers to the
        // blocks, only the accepted one's end was reported.
        std::vector<int> others;
        for (const auto& event : recorder.Events()) {
            if (event.event != MessageEvent::ResponseOk) others.push_back(event.event);
        }
        EXPECT_EQ(others, std::vector<int>{MessageEvent::TransferDone});
    }
    {
        EventRecorder recorder;
        recorder.SubscribeAll(*manager_);
        Qel::TransferData data;
        ASSERT_TRUE(manager_->TransferFromDevice(data, 0, 100, 0x40, nullptr));
        EXPECT_EQ(Done(recorder), 100);
        recorder.UnsubscribeAll(*manager_);
        // One block of 64 and one of 36 bytes.
        EXPECT_EQ(Bytes(data.begin(), data.end()), pattern);
    }
    manager_->Disconnect();
    server_->Stop();
    Bytes padded = pattern;
    padded.resize(128, 0);
    Bytes stored = server_->WithDevice([](QelSim::Device& device) { return device.MemoryBlock(0); });
    const Bytes second = server_->WithDevice([](QelSim::Device& device) { return device.MemoryBlock(1); });
    stored.insert(stored.end(), second.begin(), second.end());
    EXPECT_EQ(stored, padded);
}

TEST_F(Rs422Bed, SecondTransferWhileOneRunsIsRefusedAsBusy) {
    manager_->Connect(kAdapter);
    ASSERT_TRUE(manager_->IsOpen());
    EventRecorder recorder;
    recorder.SubscribeAll(*manager_);
    Qel::TransferData first(64 * 400, 0x5A);
    ASSERT_TRUE(manager_->TransferToDevice(first, 0, 0, nullptr));
    Qel::TransferData second(64, 0x11);
    EXPECT_FALSE(manager_->TransferToDevice(second, 0, 0, nullptr));
    Qel::TransferData third;
    EXPECT_FALSE(manager_->TransferFromDevice(third, 0, 64, 0x40, nullptr));
    EXPECT_EQ(Done(recorder), 64 * 400);
    recorder.UnsubscribeAll(*manager_);
    const auto busy = recorder.Of(MessageEvent::TransferBusy);
    ASSERT_EQ(busy.size(), 2u);
    EXPECT_EQ(busy[0].param1, -1);
}

// Blocks past the 65536th carry the high bits of their index in CONTEXT: the
// device files block 65536 apart from block 0 only then.
TEST_F(Rs422Bed, TransferOfMoreThan65536BlocksAddressesThemAll) {
    // The product's response timeout: one late answer among 65538 on a busy
    // machine must not end the transfer. Only the adapter is probed.
    manager_ = std::make_unique<Qel::CM_RS422>();
    manager_->Discover(Filter({kAdapter}));
    manager_->Connect(kAdapter);
    ASSERT_TRUE(manager_->IsOpen());
    constexpr std::size_t kBlocks = 65536 + 2;
    Qel::TransferData data(kBlocks * 64, 0);
    for (std::size_t block = 0; block < kBlocks; ++block) {
        data[block * 64] = static_cast<std::uint8_t>(block);
        data[block * 64 + 1] = static_cast<std::uint8_t>(block >> 8);
        data[block * 64 + 2] = static_cast<std::uint8_t>(block >> 16);
    }
    const Qel::TransferData sent = data;
    EventRecorder recorder;
    recorder.SubscribeAll(*manager_);
    ASSERT_TRUE(manager_->TransferToDevice(data, 0, 0, nullptr));
    ASSERT_TRUE(WaitFor([&] { return !recorder.Of(MessageEvent::TransferDone).empty(); }, 600s));
    recorder.UnsubscribeAll(*manager_);
    EXPECT_EQ(recorder.Of(MessageEvent::TransferDone).front().param1, static_cast<int>(kBlocks * 64));
    manager_->Disconnect();
    server_->Stop();
    for (const std::size_t block :
         {std::size_t{0}, std::size_t{1}, std::size_t{65535}, std::size_t{65536}, std::size_t{65537}}) {
        SCOPED_TRACE(block);
        EXPECT_EQ(server_->WithDevice(
                      [&](QelSim::Device& device) { return device.MemoryBlock(static_cast<std::uint32_t>(block)); }),
                  Bytes(sent.begin() + static_cast<std::ptrdiff_t>(block * 64),
                        sent.begin() + static_cast<std::ptrdiff_t>(block * 64 + 64)));
    }
}

// Makes the open port behind `device_side` (a pseudo-terminal's master)
// answer every read with an error, as an adapter that went away without a
// hang-up does: the descriptor the process holds for it is pointed at a
// directory, whose reads fail with EISDIR. False when no such descriptor is
// open.
bool BreakReadsOfThePortBehind(int device_side) {
    char name[64] = {};
    if (ptsname_r(device_side, name, sizeof name) != 0) return false;
    const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    bool broken = false;
    for (int fd = 3; fd < 1024; ++fd) {
        char target[128] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || std::string(target, static_cast<std::size_t>(n)) != name) continue;
        broken = dup3(directory, fd, O_CLOEXEC) == fd || broken;
    }
    close(directory);
    return broken;
}

// Waits until bytes written by the host arrive on the device side `fd`.
bool BytesArrive(int fd, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    std::uint8_t byte = 0;
    while (Clock::now() < deadline) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 100) > 0 && read(fd, &byte, 1) == 1) return true;
    }
    return false;
}

// Reads that keep failing without a hang-up (an adapter gone without
// saying so) close the connection: a waiter whose answer can no longer come
// returns long before its response timeout, and so does every later call.
TEST_F(Rs422Bed, ReadsThatKeepFailingCloseTheConnectionAndWakeTheWaiters) {
    Qel::SerialTimings timings = ShortTimings();
    // Only the closing can end a wait within the test's bound; should it not,
    // the waits still end (and the test with them) by this timeout.
    timings.response_timeout_ms = 60'000;
    Qel::CM_RS422 manager(timings);
    manager.SetIdentityQuery([](Qel::QELSystem&) {});
    // Probes the adapter only, so that the silent port is never waited on.
    manager.Discover(Filter({kAdapter}));
    manager.Connect(kSilent);
    ASSERT_TRUE(manager.IsOpen());

    Qel::HostReport request(0x13, Qel::HostReport::Read, 0);
    request.LEN = 16;
    auto waiter = std::async(std::launch::async, [&] { return manager.SendAndWait(request); });
    // The request is on the line: its waiter waits for an answer nobody sends.
    const int silent = umockdev_testbed_get_dev_fd(bed_, kSilent);
    ASSERT_TRUE(BytesArrive(silent, 20s));
    ASSERT_TRUE(BreakReadsOfThePortBehind(silent));

    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(waiter.get().IsComplete());
    EXPECT_FALSE(manager.IsOpen());
    auto later = std::async(std::launch::async, [&] { return manager.SendAndWait(request); });
    ASSERT_EQ(later.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(later.get().IsComplete());

    // The port is released and opens again, without the fault.
    manager.Disconnect();
    manager.Connect(kAdapter);
    ASSERT_TRUE(manager.IsOpen());
    EXPECT_EQ(manager.SendAndWait(request).PayloadText(), "SERIAL");
}

// The connection list with serial switched on finds the system behind the
// bed's adapter; Ethernet stays off, so nothing leaves this machine.
TEST_F(Rs422Bed, ScanWithSerialOnFindsTheSystemBehindTheAdapter) {
    manager_.reset();
    // The list writes its default settings file; keep it out of the real home.
    const QelTest::TempDir home;
    setenv("XDG_DATA_HOME", home.Path().c_str(), 1);
    Qel::ConnectionList list;
    for (const std::string& name : list.TransportNames()) {
        list.Config(name).Enabled = name == "CM_SERIAL";
    }
    list.Config("CM_SERIAL").Filter.Append(kAdapter);
    const std::vector<Qel::QELSystem> systems = list.Scan();
    ASSERT_EQ(Names(systems), std::vector<std::string>{"SERIAL:/dev/ttyUSB0"});
    EXPECT_EQ(systems[0].Conn()->Ident(), "CM_SERIAL");
    EXPECT_TRUE(systems[0].Controller().IsValid());
}

}  // namespace
