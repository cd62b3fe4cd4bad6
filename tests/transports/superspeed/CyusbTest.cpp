// The SuperSpeed manager against the emulated SuperSpeed system, through
// libusb in a umockdev test bed: discovery, connecting, the pairing of every
// request with its own answer (also after a write timed out), interrupts.
#include <gtest/gtest.h>

#include "sim/Frame.h"
#include "tests/support/EventRecorder.h"
#include "tests/transports/superspeed/CyusbBed.h"

namespace {

using namespace std::chrono_literals;
using QelSim::EndpointFault;
using QelSim::SuperSpeedLayout;
using QelSim::SuperSpeedSystem;
using QelTest::CyusbBed;
using QelTest::EventRecorder;
using QelTest::RecordedEvent;

// Each test gets a fresh bed and recorder; tests that need an open manager call Connected first,
// and the rest plug and connect through the bed themselves.
class CyusbTest : public testing::Test {
protected:
    // Only Connected subscribes, so tests that never called it leave the recorder's subscriptions
    // alone.
    ~CyusbTest() override {
        if (subscribed_) recorder_.UnsubscribeAll(bed_.Cyusb());
    }
    // The steps run in order: plug, discover, subscribe the recorder, then connect by the port
    // name CyusbBed derives from the profile. The open check is an EXPECT, so a failed connect
    // still returns the manager and the test's own checks fail later.
    Qel::CM_CYUSB& Connected(QelSim::Profile profile = QelSim::DefaultProfile()) {
        bed_.Plug(profile);
        // Connect would discover first: its serial read must not count among the test's answers.
        bed_.Cyusb().Discover({});
        recorder_.SubscribeAll(bed_.Cyusb());
        subscribed_ = true;
        bed_.Cyusb().Connect(CyusbBed::PortOf(profile));
        EXPECT_TRUE(bed_.Cyusb().IsOpen());
        return bed_.Cyusb();
    }
    // An EEPROM read of `length` bytes: answers of different lengths show a swap.
    static Qel::HostReport EepromRead(std::uint16_t length) {
        Qel::HostReport report(0x02, Qel::HostReport::Read, 0x200);
        // Each answer's payload is as long as LEN, which the pairing tests compare against the
        // length each message asked for.
        report.LEN = length;
        return report;
    }

    CyusbBed bed_;
    EventRecorder recorder_;
    // Set only by Connected and read only by the destructor.
    bool subscribed_ = false;
};

TEST_F(CyusbTest, DiscoveryNamesEachSystemAfterItsSerialNumberRead) {
    struct Case {
        const char* name;
        SuperSpeedLayout layout;
        bool listed;
    };
    // Bulk endpoints found only in alternate setting 1 still list the system. Without bulk
    // endpoints nothing is listed, and connecting by the name opens nothing.
    const Case cases[] = {
        {"endpoints in setting 0", SuperSpeedLayout::Standard, true},
        {"endpoints only in setting 1", SuperSpeedLayout::SecondAlternate, true},
        {"no bulk endpoints", SuperSpeedLayout::NoBulkEndpoints, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QelSim::Profile profile = QelSim::DefaultProfile();
        // For example, "ABC123-7" is cut at '-' and becomes the port name "ABC123:USB".
        profile.serial = "ABC123-7";  // the name ends at the first byte that is no letter or digit
        QelSim::SuperSpeedOptions options;
        options.layout = c.layout;
        bed_.Plug(profile, options, true);
        const std::vector<Qel::QELSystem> systems = bed_.Cyusb().Discover({});
        // Discovery by itself leaves the manager closed.
        EXPECT_FALSE(bed_.Cyusb().IsOpen());
        ASSERT_EQ(systems.size(), c.listed ? 1u : 0u);
        if (!c.listed) {
            bed_.Cyusb().Connect("ABC123:USB");
            EXPECT_FALSE(bed_.Cyusb().IsOpen());
            continue;
        }
        EXPECT_EQ(systems[0].PortName(), "ABC123:USB");
        EXPECT_TRUE(systems[0].Controller().IsValid());
        // The name connects to that device again.
        bed_.Cyusb().Connect("ABC123:USB");
        ASSERT_TRUE(bed_.Cyusb().IsOpen());
        // One full request and answer proves that the connection works.
        EXPECT_TRUE(bed_.Cyusb().SendAndWait(Qel::HostReport(0x11, Qel::HostReport::Read, 0)).IsComplete());
        // Closes the connection before the next case plugs a new device.
        bed_.Cyusb().Disconnect();
    }
}

TEST_F(CyusbTest, DiscoverWhileOpenListsNothingAndLeavesTheConnectionAlone) {
    Qel::CM_CYUSB& manager = Connected();
    // Counts the commands the device has seen, so the check below shows that Discover sent nothing
    // while open.
    const std::uint64_t commands = bed_.System().Counters().commands;
    EXPECT_TRUE(manager.Discover({}).empty());
    EXPECT_EQ(bed_.System().Counters().commands, commands);
    EXPECT_TRUE(manager.IsOpen());
    EXPECT_TRUE(manager.SendAndWait(Qel::HostReport(0x11, Qel::HostReport::Read, 0)).IsComplete());
}

TEST_F(CyusbTest, ANameNoDiscoveryRecordedOpensNothing) {
    bed_.Plug();
    // Neither a name that discovery never listed nor an empty name opens anything.
    bed_.Cyusb().Connect("Nobody:USB");
    EXPECT_FALSE(bed_.Cyusb().IsOpen());
    bed_.Cyusb().Connect("");
    EXPECT_FALSE(bed_.Cyusb().IsOpen());
}

TEST_F(CyusbTest, AfterAWriteTimeoutEveryLaterMessageGetsItsOwnAnswer) {
    Qel::CM_CYUSB& manager = Connected();
    // With a hanging command endpoint the send times out. The event's param1 carries the lost
    // message's id, and its status becomes TIMEOUT_ON_SEND.
    bed_.System().SetEndpointFault(SuperSpeedSystem::kCommandOut, EndpointFault::Hang);
    const int lost = manager.Send(EepromRead(16));
    RecordedEvent timed_out;
    ASSERT_TRUE(recorder_.WaitFor(Qel::MessageEvent::SendTimedOut, timed_out, 10s));
    EXPECT_EQ(timed_out.param1, lost);
    EXPECT_EQ(manager.StatusOf(lost), Qel::MessageStatus::TIMEOUT_ON_SEND);
    // The fault must be cleared before the following sends can reach the device.
    bed_.System().SetEndpointFault(SuperSpeedSystem::kCommandOut, EndpointFault::None);

    // Lengths 1..8: an answer handed to the wrong message shows in its size.
    std::vector<int> ids;
    // Message i asks for i+1 bytes, so ids[2] expects a 3-byte answer.
    for (std::uint16_t length = 1; length <= 8; ++length) ids.push_back(manager.Send(EepromRead(length)));
    ASSERT_TRUE(recorder_.WaitForCount(Qel::MessageEvent::ResponseOk, ids.size(), 10s));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Qel::DeviceReport answer = manager.Response(ids[i]);
        EXPECT_TRUE(answer.IsComplete()) << "message " << i;
        EXPECT_EQ(answer.Payload().size(), i + 1) << "message " << i;
    }
    // Zero UnexpectedChar events means the manager logged nothing as unexpected while the eight
    // messages ran.
    EXPECT_EQ(recorder_.Count(Qel::MessageEvent::UnexpectedChar), 0u);
}

TEST_F(CyusbTest, ALateWriteThatStillReachesTheDeviceShiftsNoAnswer) {
    Qel::CM_CYUSB& manager = Connected();
    // The write outlives the send timeout, but the device takes it.
    bed_.System().SetEndpointFault(SuperSpeedSystem::kCommandOut, EndpointFault::Slow, 400ms);
    const int late = manager.Send(EepromRead(16));
    ASSERT_TRUE(recorder_.WaitFor(Qel::MessageEvent::SendTimedOut, late, 10s));
    bed_.System().SetEndpointFault(SuperSpeedSystem::kCommandOut, EndpointFault::None);
    std::vector<int> ids;
    for (std::uint16_t length = 1; length <= 4; ++length) ids.push_back(manager.Send(EepromRead(length)));
    ASSERT_TRUE(recorder_.WaitForCount(Qel::MessageEvent::ResponseOk, ids.size(), 10s));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(manager.Response(ids[i]).Payload().size(), i + 1) << "message " << i;
    }
}

TEST_F(CyusbTest, UnsolicitedReportsOnTheInterruptEndpointBecomeInterruptMessages) {
    Connected();
    QelSim::DeviceFrame frame;
    frame.id = QelSim::kIdData;
    frame.addr = 3;
    frame.payload = {1, 2, 3, 4, 5, 6, 7, 8};
    bed_.System().PushInterrupt(QelSim::EncodeDeviceFrame(frame));
    RecordedEvent event;
    ASSERT_TRUE(recorder_.WaitFor(Qel::MessageEvent::InterruptReceived, event, 5s));
    // The address appears in the upper 16 bits: 3 × 65536 = 196608.
    EXPECT_EQ(event.param1, 3 * 65536);
    EXPECT_EQ(event.data, frame.payload);
}

// An unplugged device is a lost connection: a request fails at once rather
// than at its response timeout, and Disconnect returns.
TEST_F(CyusbTest, AnUnpluggedDeviceLosesTheConnectionAndDisconnectReturns) {
    Qel::CM_CYUSB& manager = Connected();
    bed_.System().Unplug();
    // Timing starts before the request, so the bound covers both the failure and the
    // lost-connection event.
    const auto start = std::chrono::steady_clock::now();
    const Qel::DeviceReport answer = manager.SendAndWait(Qel::HostReport(0x11, Qel::HostReport::Read, 0));
    EXPECT_FALSE(answer.IsComplete());
    RecordedEvent lost;
    ASSERT_TRUE(recorder_.WaitFor(Qel::MessageEvent::ConnectionLost, lost, 5s));
    EXPECT_FALSE(manager.IsOpen());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "less than the response timeout";
    // Disconnect must return even though the connection is already lost. The 10 s check bounds the
    // whole sequence.
    manager.Disconnect();
    EXPECT_FALSE(manager.IsOpen());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
