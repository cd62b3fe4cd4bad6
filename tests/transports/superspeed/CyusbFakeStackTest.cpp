// The SuperSpeed manager over the scripted USB stack, where every transfer's
// endpoint and length can be seen: the request padding, the chunk and block
// sizes of memory transfers, and the retry of a failed open. A small
// responder plays the device: it feeds command writes to a simulated system
// and ends the queued response reads with its answers, oldest first.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "records/NamedList.h"
#include "records/QELSystem.h"
#include "sim/Device.h"
#include "tests/support/EventRecorder.h"
#include "tests/usb/FakeUsb.h"
#include "transports/superspeed/CM_CYUSB.h"

namespace {

using namespace std::chrono_literals;
using QelTest::Bytes;
using QelTest::ConfigBytes;
using QelTest::EventRecorder;
using QelTest::RecordedEvent;

class Responder {
public:
    explicit Responder(std::shared_ptr<QelTest::FakeUsbState> state)
        : state_(std::move(state)), thread_([this] { Run(); }) {}
    ~Responder() {
        stop_ = true;
        thread_.join();
    }

    // Lengths of the transfers submitted on `endpoint`, in order.
    std::vector<int> Lengths(std::uint8_t endpoint) {
        std::lock_guard lock(mutex_);
        return lengths_[endpoint];
    }
    // While held, command writes are neither taken nor ended: the device
    // never sees the request, and only the host's abort ends the write.
    void HoldCommands(bool held) { hold_commands_ = held; }
    std::vector<Bytes> Commands() {
        std::lock_guard lock(mutex_);
        return commands_;
    }

private:
    void Run() {
        std::size_t next = 0;
        while (!stop_) {
            if (state_->Submits() <= next) {
                std::this_thread::sleep_for(1ms);  // the fake has no wait with a short bound
                continue;
            }
            Handle(next++);
        }
    }

    void Handle(std::size_t index) {
        const QelTest::FakeTransfer t = state_->Transfer(index);
        const std::uint8_t endpoint = t.request.endpoint;
        {
            std::lock_guard lock(mutex_);
            lengths_[endpoint].push_back(t.request.length);
        }
        switch (endpoint) {
            case 0x81:
                reads_.push_back(index);
                break;
            case 0x01: {
                if (hold_commands_) break;
                const Bytes bytes(t.request.buffer, t.request.buffer + t.request.length);
                {
                    std::lock_guard lock(mutex_);
                    commands_.push_back(bytes);
                }
                for (const QelSim::Output& output : device_.Consume(bytes)) answers_.push_back(output.bytes);
                state_->End(index, Qel::UsbTransferStatus::Completed);
                break;
            }
            case 0x02:
                state_->End(index, Qel::UsbTransferStatus::Completed);
                break;
            case 0x82:
                state_->End(index, Qel::UsbTransferStatus::Completed,
                            Bytes(static_cast<std::size_t>(t.request.length), 0xA5));
                break;
            default:
                break;  // the interrupt endpoint: nothing to report; the reader's aborts end its reads
        }
        // A read the host took back gets nothing: the answer waits for the next.
        std::erase_if(reads_, [this](std::size_t read) { return state_->Transfer(read).ended_queued; });
        while (!reads_.empty() && !answers_.empty()) {
            state_->End(reads_.front(), Qel::UsbTransferStatus::Completed, answers_.front());
            reads_.pop_front();
            answers_.pop_front();
        }
    }

    std::shared_ptr<QelTest::FakeUsbState> state_;
    QelSim::Device device_{QelSim::DefaultProfile()};
    std::deque<std::size_t> reads_;
    std::deque<Bytes> answers_;
    std::mutex mutex_;
    std::map<std::uint8_t, std::vector<int>> lengths_;  // guarded by mutex_
    std::vector<Bytes> commands_;                       // guarded by mutex_
    std::atomic<bool> hold_commands_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class CyusbFakeStack : public testing::Test {
protected:
    CyusbFakeStack() {
        state_->devices.push_back(QelTest::QelDevice(ConfigBytes().QelInterface().Get()));
        // Aborted transfers end at once, as on a real stack.
        state_->next_rule = QelTest::EndRule::FirstCancel;
    }
    ~CyusbFakeStack() override {
        if (manager_) recorder_.UnsubscribeAll(*manager_);
        manager_.reset();
    }

    Qel::CM_CYUSB& Manager() {
        if (!manager_) {
            auto state = state_;
            manager_ = std::make_unique<Qel::CM_CYUSB>(Qel::CyusbTimings{}, [state] {
                return std::make_unique<Qel::SuperSpeedDevice>(std::make_unique<QelTest::FakeBackend>(state));
            });
            manager_->SetIdentityQuery([](Qel::QELSystem&) {});
            recorder_.SubscribeAll(*manager_);
        }
        return *manager_;
    }
    Qel::CM_CYUSB& Connected() {
        Qel::CM_CYUSB& manager = Manager();
        manager.Connect(QelSim::DefaultProfile().serial + ":USB");
        EXPECT_TRUE(manager.IsOpen());
        recorder_.Clear();  // the serial read of the discovery Connect ran
        return manager;
    }
    int AwaitDone() {
        RecordedEvent done;
        return recorder_.WaitFor(Qel::MessageEvent::TransferDone, done, 30s) ? done.param1 : -1;
    }

    std::shared_ptr<QelTest::FakeUsbState> state_ = std::make_shared<QelTest::FakeUsbState>();
    Responder responder_{state_};
    EventRecorder recorder_;
    std::unique_ptr<Qel::CM_CYUSB> manager_;
};

// A device that opens but whose tables cannot be read is reset before the
// second try; one that does not open at all gives nothing to reset.
TEST_F(CyusbFakeStack, AFailedOpenIsResetWhenTheDeviceOpenedAndTriedOnceMore) {
    struct Case {
        const char* what;
        int open_error;
        bool unreadable_until_reset;
        bool configuration_gone;
        int opens;  // -1: not counted (the probe opens it again)
        int resets;
        bool reached;
    };
    const Case cases[] = {
        {"does not open", Qel::kUsbErrorAccess, false, false, 2, 0, false},
        {"tables unreadable", 0, false, true, 3, 1, false},
        {"tables readable after a reset", 0, true, false, -1, 1, true},
    };
    const QelTest::FakeDeviceModel good = state_->devices[0];
    Qel::CM_CYUSB& manager = Manager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QelTest::FakeDeviceModel& model = state_->devices[0];
        model = good;
        model.open_error = c.open_error;
        model.configuration_unreadable_until_reset = c.unreadable_until_reset;
        if (c.configuration_gone) model.descriptors.erase({Qel::kDescriptorConfiguration, 0});
        const int opens = state_->Opens();
        const int resets = state_->ResetCalls();
        manager.Discover({});
        if (c.opens >= 0) {
            EXPECT_EQ(state_->Opens() - opens, c.opens);
        }
        EXPECT_EQ(state_->ResetCalls() - resets, c.resets);
        manager.Connect(QelSim::DefaultProfile().serial + ":USB");
        EXPECT_EQ(manager.IsOpen().load(), c.reached);
        manager.Disconnect();
    }
}

TEST_F(CyusbFakeStack, RequestsAreWrittenInWholeDwordsWithAResponseReadQueuedFirst) {
    Qel::CM_CYUSB& manager = Connected();
    // A read carries no payload: header and CRC only.
    const Qel::HostReport nine(0x11, Qel::HostReport::Read, 0);
    ASSERT_EQ(nine.Serialize().size(), 9u);
    const std::size_t before = responder_.Commands().size();
    manager.SendAndWait(nine);
    const std::vector<Bytes> commands = responder_.Commands();
    ASSERT_EQ(commands.size(), before + 1);
    Bytes expected = nine.Serialize();
    expected.insert(expected.end(), {0, 0, 0});
    EXPECT_EQ(commands.back(), expected);
    // One 76-byte read per request written.
    const std::vector<int> reads = responder_.Lengths(0x81);
    EXPECT_EQ(reads.size(), commands.size());
    for (const int length : reads) EXPECT_EQ(length, 76);
}

TEST_F(CyusbFakeStack, AWriteTheDeviceNeverTookLeavesNoReadBehindToTakeTheNextAnswer) {
    Qel::CM_CYUSB& manager = Connected();
    responder_.HoldCommands(true);
    const int lost = manager.Send(Qel::HostReport(0x11, Qel::HostReport::Read, 0));
    RecordedEvent timed_out;
    ASSERT_TRUE(recorder_.WaitFor(Qel::MessageEvent::SendTimedOut, timed_out, 10s));
    EXPECT_EQ(timed_out.param1, lost);
    responder_.HoldCommands(false);

    // EEPROM reads of 1..6 bytes: an answer given to the wrong message shows in its size.
    std::vector<int> ids;
    for (std::uint16_t length = 1; length <= 6; ++length) {
        Qel::HostReport read(0x02, Qel::HostReport::Read, 0x200);
        read.LEN = length;
        ids.push_back(manager.Send(read));
    }
    ASSERT_TRUE(recorder_.WaitForCount(Qel::MessageEvent::ResponseOk, ids.size(), 10s));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const Qel::DeviceReport answer = manager.Response(ids[i]);
        EXPECT_TRUE(answer.IsComplete()) << "message " << i;
        EXPECT_EQ(answer.Payload().size(), i + 1) << "message " << i;
    }
}

TEST_F(CyusbFakeStack, MemoryTransfersMoveMebibyteChunksInTheirBlockSizes) {
    struct Case {
        const char* name;
        bool to_device;
        std::size_t bytes;
        std::size_t padded;
        std::size_t setups;
        std::vector<int> blocks;  // on the data endpoint
    };
    std::vector<int> three_mib_and_one;
    for (int chunk = 0; chunk < 3; ++chunk)
        for (int piece = 0; piece < 8; ++piece) three_mib_and_one.push_back(128 * 1024);
    three_mib_and_one.push_back(1024);
    const Case cases[] = {
        {"1000 bytes from the device", false, 1000, 1024, 1, {1024}},
        {"3 MiB + 1 byte to the device", true, (3u << 20) + 1, (3u << 20) + 1024, 4, three_mib_and_one},
        {"20 KiB from the device", false, 20 * 1024, 20 * 1024, 1, {8192, 8192, 4096}},
    };
    Qel::CM_CYUSB& manager = Connected();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder_.Clear();
        const std::uint8_t endpoint = c.to_device ? 0x02 : 0x82;
        const std::size_t blocks_before = responder_.Lengths(endpoint).size();
        const std::size_t commands_before = responder_.Commands().size();
        Qel::TransferData data;
        if (c.to_device) {
            data.assign(c.bytes, 0x3C);
            ASSERT_TRUE(manager.TransferToDevice(data, 0x10000, 0, nullptr));
        } else {
            ASSERT_TRUE(manager.TransferFromDevice(data, 0x10000, static_cast<int>(c.bytes), 0, nullptr));
        }
        EXPECT_EQ(AwaitDone(), static_cast<int>(c.padded));
        EXPECT_EQ(data.size(), c.padded);
        const std::vector<int> all = responder_.Lengths(endpoint);
        EXPECT_EQ(std::vector<int>(all.begin() + static_cast<std::ptrdiff_t>(blocks_before), all.end()), c.blocks);
        // One set-up report per chunk: type 0x14, size then address.
        const std::vector<Bytes> commands = responder_.Commands();
        ASSERT_EQ(commands.size(), commands_before + c.setups);
        const std::uint32_t last_address = 0x10000 + static_cast<std::uint32_t>((c.setups - 1) << 20);
        const std::uint32_t last_size = static_cast<std::uint32_t>(c.padded - ((c.setups - 1) << 20));
        Qel::HostReport setup(0x14, Qel::HostReport::Write, c.to_device ? 0 : 1);
        setup.SetPayloadDwords({last_size, last_address});
        Bytes expected = setup.Serialize();
        expected.resize((expected.size() + 3) / 4 * 4, 0);
        EXPECT_EQ(commands.back(), expected);
    }
}

TEST_F(CyusbFakeStack, TransferRequestsAreCheckedBeforeTheyStart) {
    Qel::CM_CYUSB& manager = Connected();
    Qel::TransferData data(16, 1);
    EXPECT_FALSE(manager.TransferToDevice(data, 4, 0, nullptr));
    EXPECT_EQ(data.size(), 16u) << "a refused request leaves the data alone";
    EXPECT_EQ(recorder_.Count(Qel::MessageEvent::TransferBusy), 0u);
    EXPECT_EQ(manager.TransferSupport(), 1);
}

}  // namespace
