// SuperSpeedDevice and its endpoints over a scripted USB stack: what Open
// reads and refuses, alternate settings, and the transfer contract of the
// endpoints (waits, aborts, finishing, control setup and timeouts).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/messaging/LogCapture.h"
#include "tests/usb/FakeUsb.h"
#include "usb/SuperSpeedDevice.h"

namespace {

using namespace Qel;
using namespace std::chrono_literals;
using QelTest::Bytes;
using QelTest::ConfigBytes;
using QelTest::EndRule;
using QelTest::FakeUsbState;
using severity = boost::log::trivial::severity_level;

// Builds the test timing. The lower bounds in WaitForTransferAbortsAtMostTwice come from these two
// values: 20 ms after the first abort, then 200 ms after the second.
UsbTiming ShortTiming() {
    UsbTiming t;
    t.abort_grace = 20ms;
    t.abort_bound = 200ms;
    return t;
}

// Builds one SuperSpeedDevice lazily over a FakeBackend that shares fake_. A test can therefore
// change fake_->devices before or between Opens and the same device object sees the change.
class DeviceFixture : public ::testing::Test {
protected:
    void Present(QelTest::FakeDeviceModel model) { fake_->devices.push_back(std::move(model)); }
    SuperSpeedDevice& Device() {
        if (!device_) {
            // The backend holds the same shared_ptr as the fixture, so counters such as Opens(),
            // Cancels() and SelectCalls() read back what this device did.
            device_ = std::make_unique<SuperSpeedDevice>(std::make_unique<QelTest::FakeBackend>(fake_), ShortTiming());
        }
        return *device_;
    }
    // Destroys the device while fake_ still exists, so anything the device does on destruction
    // still reaches the shared fake state.
    void TearDown() override { device_.reset(); }

    std::shared_ptr<FakeUsbState> fake_ = std::make_shared<FakeUsbState>();
    std::unique_ptr<SuperSpeedDevice> device_;
};

// --- Open -------------------------------------------------------------------

TEST_F(DeviceFixture, OpenReadsTablesAndBuildsTheSettingsEndpoints) {
    Present(QelTest::QelDevice(ConfigBytes().QelInterface().Get()));
    auto& d = Device();
    ASSERT_EQ(d.DeviceCount(), 1);
    ASSERT_TRUE(d.Open(0));
    EXPECT_EQ(d.OpenIndex(), 0);
    EXPECT_EQ(d.LanguageId(), 0x0409);
    EXPECT_EQ(d.SerialNumber(), u"ABC123");
    EXPECT_EQ(d.Manufacturer(), u"Qel");
    EXPECT_TRUE(d.IsSuperSpeed());
    EXPECT_FALSE(d.IsHighSpeed());
    EXPECT_TRUE(d.Bos().has_superspeed);
    // Index 0 is the control endpoint and 1 to 5 are the interface's endpoints, so index 6 below
    // is past the end and yields nullptr.
    ASSERT_EQ(d.EndpointCount(), 6);  // control and five
    EXPECT_EQ(d.EndPoint(0), d.ControlEndPt());
    EXPECT_EQ(d.ControlEndPt()->MaxPacketSize(), 9);
    EXPECT_EQ(d.ControlEndPt()->TimeOut(), 10000u);
    EXPECT_EQ(d.BulkOutEndPt()->Address(), 0x01);
    EXPECT_EQ(d.BulkInEndPt()->Address(), 0x81);
    EXPECT_EQ(d.InterruptInEndPt()->Address(), 0x83);
    EXPECT_EQ(d.EndPoint(4)->Address(), 0x82);
    EXPECT_EQ(d.EndPoint(4)->EffectivePacketSize(), 1024u);
    EXPECT_EQ(d.EndPoint(6), nullptr);
}

TEST_F(DeviceFixture, LanguageIdOfTheOpenDevice) {
    // The first case expects 0x0409 even though it is listed second. The second case, without
    // 0x0409, expects the only entry, 0x0407.
    const std::pair<Bytes, std::uint16_t> cases[] = {
        {QelTest::LanguageBytes({0x0407, 0x0409}), 0x0409},
        {QelTest::LanguageBytes({0x0407}), 0x0407},
    };
    for (const auto& [languages, expected] : cases) {
        auto model = QelTest::QelDevice(ConfigBytes().QelInterface().Get());
        model.descriptors[{0x03, 0}] = languages;
        // Replaces the whole device list each round. The same SuperSpeedDevice is reopened after
        // the Close at the end of the loop.
        fake_->devices = {model};
        ASSERT_TRUE(Device().Open(0));
        EXPECT_EQ(Device().LanguageId(), expected);
        Device().Close();
    }
    // No string descriptors at all: language 0 and no strings, still open.
    auto bare = QelTest::QelDevice(ConfigBytes().QelInterface().Get());
    // Removing the language table leaves LanguageId at 0 and the strings empty, yet Open still
    // succeeds.
    bare.descriptors.erase({0x03, 0});
    fake_->devices = {bare};
    ASSERT_TRUE(Device().Open(0));
    EXPECT_EQ(Device().LanguageId(), 0);
    EXPECT_TRUE(Device().SerialNumber().empty());
}

TEST_F(DeviceFixture, UnusableTablesFailOpenWithoutACrash) {
    using Model = QelTest::FakeDeviceModel;
    const Bytes config = ConfigBytes().QelInterface().Get();
    struct Case {
        const char* what;
        Model model;
        const char* logged;  // error text expected in the log, or null
    };
    // Starts from a good Qel device and replaces descriptor (type, index 0) with the given bytes.
    // The optional bcd sets the USB version in the device descriptor.
    auto with = [&](std::uint8_t type, Bytes bytes, std::uint16_t bcd = 0x0320) {
        Model m = QelTest::QelDevice(config, bcd);
        m.descriptors[{type, 0}] = std::move(bytes);
        return m;
    };
    // Starts from a good Qel device and removes descriptor (type, index 0), so the fake cannot
    // supply it.
    auto without = [&](std::uint8_t type) {
        Model m = QelTest::QelDevice(config);
        m.descriptors.erase({type, 0});
        return m;
    };
    // Drops the last 3 bytes, so the table ends inside a descriptor.
    Bytes truncated_config(config.begin(), config.end() - 3);
    // Appends a descriptor whose length byte is 0, which a parser that steps by length would never
    // move past.
    Bytes zero_length = ConfigBytes().QelInterface().Raw({0, 0x05}).Get();
    // Appends a descriptor that claims 40 bytes while only 3 follow, so it reaches past the
    // table's end.
    Bytes past_end = ConfigBytes().QelInterface().Raw({40, 0x24, 1}).Get();
    Bytes truncated_bos = QelTest::BosBytes();
    truncated_bos.resize(truncated_bos.size() - 4);
    Bytes zero_bos = QelTest::BosBytes();
    // Byte 5 is the length byte of the first capability after the 5-byte BOS header, so this makes
    // that capability zero-length.
    zero_bos[5] = 0;
    Model no_configuration = QelTest::QelDevice(config);
    // Passes 0 instead of 1 as the last argument, which gives the "no configuration" case.
    no_configuration.descriptors[{0x01, 0}] = QelTest::DeviceDescriptorBytes(0x0320, 9, 0);
    Model cannot_open = QelTest::QelDevice(config);
    // Makes the backend's open itself fail with an access error before any table is read.
    cannot_open.open_error = kUsbErrorAccess;

    const char* wrong_config = "Wrong Device Configuration: Please correct firmware descriptor table";
    const char* wrong_bos = "Wrong BOS Descriptor: Please correct firmware BOS descriptor table";
    const Case cases[] = {
        {"truncated configuration", with(0x02, truncated_config), wrong_config},
        {"zero-length descriptor", with(0x02, zero_length), wrong_config},
        {"descriptor past the table", with(0x02, past_end), wrong_config},
        {"configuration unreadable", without(0x02), wrong_config},
        {"truncated BOS", with(0x0F, truncated_bos), wrong_bos},
        {"zero-length capability", with(0x0F, zero_bos), wrong_bos},
        {"USB 3 without BOS", without(0x0F), wrong_bos},
        {"short device descriptor", with(0x01, Bytes(8, 0x12)), nullptr},
        {"no configuration", no_configuration, nullptr},
        {"device refuses to open", cannot_open, nullptr},
    };
    // Every case reuses one device. After each failed Open it must hold no endpoints and no
    // control endpoint, and LastError must be nonzero. The log text is checked only for the cases
    // that name one.
    for (const auto& c : cases) {
        QelTest::LogCapture log;
        fake_->devices = {c.model};
        EXPECT_FALSE(Device().Open(0)) << c.what;
        EXPECT_FALSE(Device().IsOpen()) << c.what;
        EXPECT_EQ(Device().EndpointCount(), 0) << c.what;
        EXPECT_EQ(Device().ControlEndPt(), nullptr) << c.what;
        EXPECT_NE(Device().LastError(), 0) << c.what;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Contains(severity::error, c.logged)) << c.what;
        }
    }
    // A USB 2 device is not asked for a BOS table.
    fake_->devices = {without(0x0F)};
    // The same missing BOS that fails "USB 3 without BOS" is accepted once the device descriptor
    // reports 0x0200.
    fake_->devices[0].descriptors[{0x01, 0}] = QelTest::DeviceDescriptorBytes(0x0200, 64, 1);
    EXPECT_TRUE(Device().Open(0));
}

TEST_F(DeviceFixture, ClosedDeviceTouchesNothing) {
    auto& d = Device();
    // With no device present, Open fails before the backend is asked to open anything, and the
    // calls below must reach neither reset nor setting selection.
    EXPECT_FALSE(d.Open(0));  // nothing present
    EXPECT_EQ(fake_->Opens(), 0);
    EXPECT_FALSE(d.ResetDevice());
    EXPECT_FALSE(d.SetAltSetting(1));
    EXPECT_EQ(d.AltSettingCount(), 0);
    EXPECT_EQ(d.EndpointCount(), 0);
    EXPECT_EQ(d.EndPoint(0), nullptr);
    EXPECT_EQ(fake_->ResetCalls() + fake_->SelectCalls(), 0);
}

// --- Alternate settings -------------------------------------------------------

TEST_F(DeviceFixture, AltSettingSelection) {
    struct Case {
        const char* what;
        std::uint8_t wanted;
        int driver_result;
        bool expected;
        int driver_calls;
        // Alternate setting 0 has no endpoints and setting 1 is the Qel interface. After a
        // successful switch to 1 the bulk-out endpoint is 0x01 and the count is 6; otherwise only
        // control is left (count 1).
        std::uint8_t first_bulk_out;  // after the call; 0 = none
    };
    // Selecting the current setting succeeds without a driver call. An out-of-range setting fails
    // without a driver call. A driver refusal counts one call and keeps the old endpoints.
    const Case cases[] = {
        {"already selected", 0, 0, true, 0, 0},
        {"the setting with the endpoints", 1, 0, true, 1, 0x01},
        {"no such setting", 2, 0, false, 0, 0},
        {"the driver refuses", 1, kUsbErrorIo, false, 1, 0},
    };
    for (const auto& c : cases) {
        auto model = QelTest::QelDevice(ConfigBytes().Interface(0, 0, 0xFF, 0).QelInterface(0, 1).Get());
        model.select_result = c.driver_result;
        fake_->devices = {model};
        // Drops the device and starts a fresh fake each round, so SelectCalls counts only this
        // case's calls.
        device_.reset();
        fake_ = std::make_shared<FakeUsbState>();
        fake_->devices = {model};
        auto& d = Device();
        ASSERT_TRUE(d.Open(0)) << c.what;
        ASSERT_EQ(d.AltSettingCount(), 2) << c.what;
        EXPECT_EQ(d.EndpointCount(), 1) << c.what;
        EXPECT_EQ(d.SetAltSetting(c.wanted), c.expected) << c.what;
        EXPECT_EQ(fake_->SelectCalls(), c.driver_calls) << c.what;
        EXPECT_EQ(d.BulkOutEndPt() ? d.BulkOutEndPt()->Address() : 0, c.first_bulk_out) << c.what;
        EXPECT_EQ(d.EndpointCount(), c.first_bulk_out != 0 ? 6 : 1) << c.what;
        EXPECT_NE(d.ControlEndPt(), nullptr) << c.what;
    }
}

TEST_F(DeviceFixture, CloseReturnsAChangedDeviceToSettingZero) {
    auto model = QelTest::QelDevice(ConfigBytes().QelInterface(0, 0).QelInterface(0, 1).Get());
    Present(model);
    ASSERT_TRUE(Device().Open(0));
    Device().Close();
    // Open and Close without a change issue no select at all.
    EXPECT_EQ(fake_->SelectCalls(), 0);  // never changed: left as it is

    ASSERT_TRUE(Device().Open(0));
    ASSERT_TRUE(Device().SetAltSetting(1));
    Device().Close();
    // One select for SetAltSetting(1) and one more from Close returning to setting 0.
    EXPECT_EQ(fake_->SelectCalls(), 2);
    EXPECT_EQ(fake_->LastSelected(), 0);

    ASSERT_TRUE(Device().Open(0));
    ASSERT_TRUE(Device().SetAltSetting(1));
    ASSERT_TRUE(Device().SetAltSetting(0));
    Device().Close();
    // Two explicit selects, 1 then 0, bring the total from 2 to 4. Close adds none because the
    // device is already in setting 0.
    EXPECT_EQ(fake_->SelectCalls(), 4);  // already back in setting 0
}

TEST_F(DeviceFixture, OpenStartsInTheSettingTheDeviceReports) {
    auto model = QelTest::QelDevice(ConfigBytes().Interface(0, 0, 0xFF, 0).QelInterface(0, 1).Get());
    // The fake reports setting 1 as current, so Open must build the endpoints from setting 1 (6 of
    // them) rather than assume setting 0.
    model.current_alt_setting = 1;
    Present(model);
    ASSERT_TRUE(Device().Open(0));
    EXPECT_EQ(Device().CurrentAltSetting(), 1);
    EXPECT_EQ(Device().EndpointCount(), 6);
    EXPECT_TRUE(Device().SetAltSetting(1));
    // Asking for the setting already reported counts as already selected and reaches no driver
    // call.
    EXPECT_EQ(fake_->SelectCalls(), 0);
}

// --- Transfers ---------------------------------------------------------------

class TransferFixture : public DeviceFixture {
protected:
    // Every transfer test starts with one open Qel device. In() dereferences the bulk-in endpoint
    // without a check, relying on this Open.
    void SetUp() override {
        Present(QelTest::QelDevice(ConfigBytes().QelInterface().Get()));
        ASSERT_TRUE(Device().Open(0));
    }
    CCyUSBEndPoint& In() { return *Device().BulkInEndPt(); }
};

TEST_F(TransferFixture, WaitForTransferAbortsAtMostTwice) {
    struct Case {
        const char* what;
        EndRule rule;
        bool waited;
        int aborts;
        std::chrono::milliseconds at_least;  // lower bound only: never flaky
    };
    // With a 30 ms timeout, each case ends the transfer later. AtOnce ends it before the timeout.
    // FirstCancel ends it on the abort after 30 ms. SecondCancel ends it on the abort after the
    // further 20 ms grace. ThirdCancel never ends it, so the wait gives up after the 200 ms bound
    // with two aborts made.
    const Case cases[] = {
        {"ends within its timeout", EndRule::AtOnce, true, 0, 0ms},
        {"ends on the first abort", EndRule::FirstCancel, true, 1, 30ms},
        {"ends on the second abort", EndRule::SecondCancel, true, 2, 30ms + 20ms},
        {"ends on neither abort", EndRule::ThirdCancel, false, 2, 30ms + 20ms + 200ms},
    };
    for (const auto& c : cases) {
        In().SetTimeOut(30);
        fake_->next_rule = c.rule;
        const int cancels_before = fake_->Cancels();
        std::uint8_t buffer[76] = {};
        auto completion = std::make_shared<TransferCompletion>();
        TransferContext context = In().BeginTransfer(buffer, sizeof buffer, completion);
        ASSERT_TRUE(context) << c.what;
        EXPECT_EQ(In().LastError(), kTransferPending);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(In().WaitForTransfer(*completion), c.waited) << c.what;
        EXPECT_GE(std::chrono::steady_clock::now() - start, c.at_least) << c.what;
        EXPECT_EQ(fake_->Cancels() - cancels_before, c.aborts) << c.what;
        int length = sizeof buffer;
        // FinishTransfer is called even when the wait failed, and it clears the context in every
        // case.
        In().FinishTransfer(buffer, length, *completion, context);
        EXPECT_FALSE(context);
        // The transfer that outlived both aborts is still ended by Close.
    }
    Device().Close();
    // The aborts per case add up to 1 + 2 + 2. The last 1 is Close cancelling the ThirdCancel
    // transfer that was still pending.
    EXPECT_EQ(fake_->Cancels(), 1 + 2 + 2 + 1);
}

TEST_F(TransferFixture, WaitOnATransferThatNeverStartedFailsAtOnce) {
    fake_->next_rule = EndRule::SubmitFails;
    std::uint8_t buffer[8] = {};
    auto completion = std::make_shared<TransferCompletion>();
    // A failed submit returns an empty context and leaves kUsbErrorNoDevice in LastError.
    EXPECT_FALSE(In().BeginTransfer(buffer, sizeof buffer, completion));
    EXPECT_EQ(In().LastError(), kUsbErrorNoDevice);
    // A wait on a completion whose transfer never started returns false at once and sends no
    // cancel.
    EXPECT_FALSE(In().WaitForTransfer(*completion));
    EXPECT_EQ(fake_->Cancels(), 0);
}

TEST_F(TransferFixture, FinishTakesBytesAndStatusWords) {
    struct Case {
        const char* what;
        UsbTransferStatus status;
        Bytes data;
        bool finished;
        int length;
        UsbTransferStatus usb_status;
        int system_status;
    };
    // "Cancelled after its data came" is reported as Cancelled with 12 bytes, yet it finishes as
    // Completed with system status 0. The data that arrived wins over the cancel.
    const Case cases[] = {
        {"short read", UsbTransferStatus::Completed, Bytes(73, 0xA5), true, 73, UsbTransferStatus::Completed, 0},
        {"cancelled", UsbTransferStatus::Cancelled, {}, false, 0, UsbTransferStatus::Cancelled, kUsbErrorInterrupted},
        // The host controller had completed it when the cancel came.
        {"cancelled after its data came", UsbTransferStatus::Cancelled, Bytes(12, 0xA5), true, 12,
         UsbTransferStatus::Completed, 0},
        {"unplugged", UsbTransferStatus::NoDevice, {}, false, 0, UsbTransferStatus::NoDevice, kUsbErrorNoDevice},
        {"stalled", UsbTransferStatus::Stall, {}, false, 0, UsbTransferStatus::Stall, kUsbErrorPipe},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        std::uint8_t buffer[76] = {};
        auto completion = std::make_shared<TransferCompletion>();
        TransferContext context = In().BeginTransfer(buffer, sizeof buffer, completion);
        ASSERT_TRUE(context);
        // Ends the transfer just submitted, addressed by its submit index.
        fake_->End(fake_->Submits() - 1, c.status, c.data);
        ASSERT_TRUE(In().WaitForTransfer(*completion)) << c.what;
        int length = sizeof buffer;
        EXPECT_EQ(In().FinishTransfer(buffer, length, *completion, context), c.finished) << c.what;
        EXPECT_EQ(length, c.length) << c.what;
        EXPECT_EQ(In().BytesTransferred(), c.length) << c.what;
        EXPECT_EQ(In().UsbStatus(), static_cast<int>(c.usb_status)) << c.what;
        EXPECT_EQ(In().SystemStatus(), c.system_status) << c.what;
        // Checks that exactly length bytes were copied: the last one is 0xA5 and the next byte is
        // still 0.
        if (c.length > 0) {
            EXPECT_EQ(buffer[c.length - 1], 0xA5);
            EXPECT_EQ(buffer[c.length], 0);
        }
    }
}

TEST_F(TransferFixture, AStartClearsTheStatusOfTheTransferBefore) {
    std::uint8_t buffer[64] = {};
    auto completion = std::make_shared<TransferCompletion>();
    TransferContext context = In().BeginTransfer(buffer, sizeof buffer, completion);
    fake_->End(0, UsbTransferStatus::Stall);
    ASSERT_TRUE(In().WaitForTransfer(*completion));
    int length = sizeof buffer;
    EXPECT_FALSE(In().FinishTransfer(buffer, length, *completion, context));
    ASSERT_NE(In().UsbStatus(), 0);
    fake_->next_rule = EndRule::FirstCancel;
    // Reuses the same completion. Starting the new transfer resets both status words to 0 before
    // it ends. FirstCancel lets teardown's Close end it.
    context = In().BeginTransfer(buffer, sizeof buffer, completion);
    ASSERT_TRUE(context);
    EXPECT_EQ(In().UsbStatus(), 0);
    EXPECT_EQ(In().SystemStatus(), 0);
}

TEST_F(TransferFixture, FinishOfARunningTransferTakesNothing) {
    std::uint8_t buffer[64] = {};
    auto completion = std::make_shared<TransferCompletion>();
    TransferContext context = In().BeginTransfer(buffer, sizeof buffer, completion);
    int length = sizeof buffer;
    // Finishing a transfer that has not ended copies nothing, sets length to 0 and clears the
    // context, but the transfer stays submitted.
    EXPECT_FALSE(In().FinishTransfer(buffer, length, *completion, context));
    EXPECT_EQ(length, 0);
    EXPECT_FALSE(context);
    // The dropped context is safe: the transfer ends later and nothing is touched.
    fake_->End(0, UsbTransferStatus::Completed, Bytes(4, 1));
    // The completion is still signalled when the transfer ends after its context was dropped.
    EXPECT_TRUE(completion->Wait(10s));
}

TEST_F(TransferFixture, TheInterruptReadStaysPendingAcrossTimeoutsSoNoReportIsLost) {
    CCyUSBEndPoint& interrupt = *Device().InterruptInEndPt();
    interrupt.SetTimeOut(10);
    std::uint8_t buffer[64] = {};
    // One caller's wait after another, as the transport's reader loops.
    auto read = [&](std::shared_ptr<TransferCompletion> completion, Bytes& got) {
        TransferContext context = interrupt.BeginTransfer(buffer, sizeof buffer, completion);
        EXPECT_TRUE(context);
        const bool waited = interrupt.WaitForTransfer(*completion);
        int length = sizeof buffer;
        const bool finished = interrupt.FinishTransfer(buffer, length, *completion, context);
        got.assign(buffer, buffer + length);
        return waited && finished;
    };
    Bytes got;
    // Two 10 ms waits both time out, yet the fake sees one submit and no cancels. The interrupt
    // endpoint keeps a single read pending across callers.
    EXPECT_FALSE(read(std::make_shared<TransferCompletion>(), got));
    EXPECT_FALSE(read(std::make_shared<TransferCompletion>(), got));
    EXPECT_EQ(fake_->Submits(), 1u);
    EXPECT_EQ(fake_->Cancels(), 0);

    // A report that comes while no caller waits is kept for the next one.
    fake_->End(0, UsbTransferStatus::Completed, Bytes{1, 2, 3});
    // The report that ended transfer 0 between callers is handed to the next read. The read after
    // it submits transfer 1, which makes Submits 2.
    EXPECT_TRUE(read(std::make_shared<TransferCompletion>(), got));
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
    EXPECT_FALSE(read(std::make_shared<TransferCompletion>(), got));
    EXPECT_EQ(fake_->Submits(), 2u);

    // One that reaches the read while it is being cancelled is delivered too.
    interrupt.AbortTransfers();
    EXPECT_EQ(fake_->Cancels(), 1);
    // Transfer 1 ends as Cancelled but carries data. The next read takes it without a new submit,
    // and UsbStatus reads 0, as for a completed transfer.
    fake_->End(1, UsbTransferStatus::Cancelled, Bytes{4, 5});
    EXPECT_TRUE(read(std::make_shared<TransferCompletion>(), got));
    EXPECT_EQ(got, (Bytes{4, 5}));
    EXPECT_EQ(interrupt.UsbStatus(), 0);

    // Closing ends the read still pending, and it is the only one.
    fake_->next_rule = EndRule::FirstCancel;
    // This read submits transfer 2, which only a cancel ends. The Close below sends the second
    // cancel and ends it.
    EXPECT_FALSE(read(std::make_shared<TransferCompletion>(), got));
    EXPECT_EQ(fake_->Submits(), 3u);
    Device().Close();
    EXPECT_EQ(fake_->Cancels(), 2);
}

TEST_F(TransferFixture, ManyReadsPendingOnOneEndpointEndInTheirOwnCompletions) {
    fake_->next_rule = EndRule::FirstCancel;
    auto group = std::make_shared<CompletionGroup>();
    std::uint8_t buffers[3][76] = {};
    std::shared_ptr<TransferCompletion> completions[3];
    TransferContext contexts[3];
    // All three completions share one group, so WaitAny can wait on any of them. FirstCancel lets
    // the abort below end the two left open.
    for (int i = 0; i < 3; ++i) {
        completions[i] = std::make_shared<TransferCompletion>(group);
        contexts[i] = In().BeginTransfer(buffers[i], 76, completions[i]);
        ASSERT_TRUE(contexts[i]);
    }
    TransferCompletion* waiting[] = {completions[0].get(), completions[1].get(), completions[2].get()};
    // WaitAny returns -1 when nothing ends within the time, otherwise the index of the completion
    // that was signalled.
    EXPECT_EQ(group->WaitAny(waiting, 10ms), -1);
    fake_->End(1, UsbTransferStatus::Completed, Bytes{7, 7, 7});
    EXPECT_EQ(group->WaitAny(waiting, 10s), 1);
    // Ending transfer 1 signals only its own completion.
    EXPECT_FALSE(completions[0]->IsSignalled());
    int length = 76;
    EXPECT_TRUE(In().FinishTransfer(buffers[1], length, *completions[1], contexts[1]));
    EXPECT_EQ(length, 3);
    // AbortTransfers ends the other two.
    In().AbortTransfers();
    // WaitIdle reports that the aborted transfers have ended.
    EXPECT_TRUE(In().WaitIdle(10s));
    EXPECT_TRUE(completions[0]->IsSignalled() && completions[2]->IsSignalled());
}

TEST_F(TransferFixture, UnplugEndsAPendingWait) {
    In().SetTimeOut(60000);
    std::uint8_t buffer[76] = {};
    auto completion = std::make_shared<TransferCompletion>();
    TransferContext context = In().BeginTransfer(buffer, sizeof buffer, completion);
    ASSERT_TRUE(context);
    // An unplug ends the wait long before the 60 s timeout, and no cancel is needed.
    fake_->End(0, UsbTransferStatus::NoDevice);
    EXPECT_TRUE(In().WaitForTransfer(*completion));
    int length = sizeof buffer;
    EXPECT_FALSE(In().FinishTransfer(buffer, length, *completion, context));
    EXPECT_EQ(In().UsbStatus(), static_cast<int>(UsbTransferStatus::NoDevice));
    EXPECT_EQ(fake_->Cancels(), 0);
}

TEST_F(TransferFixture, ControlSetupPacketAndTimeoutInWholeSeconds) {
    CCyControlEndPoint& control = *Device().ControlEndPt();
    control.setup.direction = ControlSetup::Direction::FromDevice;
    control.setup.request_type = 2;  // vendor
    control.setup.target = 0x21;     // cut to 5 bits: 1, interface
    control.setup.request = 0xB0;
    control.setup.value = 0x1234;
    control.setup.index = 0x0002;
    // Each pair is the timeout set and the timeout sent. A nonzero value under 1000 ms goes up to
    // 1000, 0 stays 0, and others are cut to whole seconds: 2500 becomes 2000.
    const std::pair<std::uint32_t, std::uint32_t> timeouts[] = {{500, 1000}, {0, 0}, {2500, 2000}, {10000, 10000}};
    for (std::size_t i = 0; i < std::size(timeouts); ++i) {
        control.SetTimeOut(timeouts[i].first);
        std::uint8_t buffer[4] = {};
        auto completion = std::make_shared<TransferCompletion>();
        TransferContext context = control.BeginTransfer(buffer, sizeof buffer, completion);
        ASSERT_TRUE(context);
        const QelTest::FakeTransfer sent = fake_->Transfer(fake_->Submits() - 1);
        EXPECT_EQ(sent.request.timeout_ms, timeouts[i].second) << timeouts[i].first << " ms";
        // The request carries the 8-byte setup packet followed by room for the 4 data bytes.
        EXPECT_EQ(sent.request.length, 8 + 4);
        // 0xC1 is 0x80 (from device), plus 2 << 5 = 0x40 (vendor), plus 0x21 & 0x1F = 1
        // (interface). Value and index follow little-endian, then the length 4, which is the
        // buffer size.
        EXPECT_EQ(sent.setup, (Bytes{0xC1, 0xB0, 0x34, 0x12, 0x02, 0x00, 0x04, 0x00}));
        fake_->End(fake_->Submits() - 1, UsbTransferStatus::Completed, Bytes{1, 2, 3});
        ASSERT_TRUE(control.WaitForTransfer(*completion));
        int length = sizeof buffer;
        EXPECT_TRUE(control.FinishTransfer(buffer, length, *completion, context));
        EXPECT_EQ(length, 3);
        EXPECT_EQ(buffer[2], 3);  // the buffered IN data is copied out
    }
}

TEST_F(TransferFixture, IsochronousTransfersSplitIntoPackets) {
    // An endpoint made without a device: its BeginTransfer fails and its wait returns false at
    // once.
    auto iso = MakeEndPoint(
        nullptr,
        [] {
            EndpointDescriptor e;
            e.address = 0x86;
            e.attributes = kEndpointIsochronous;
            e.max_packet_size = 1024;
            return e;
        }(),
        ShortTiming());
    std::uint8_t buffer[8] = {};
    // Without a device nothing starts, and nothing is left pending.
    auto completion = std::make_shared<TransferCompletion>();
    EXPECT_FALSE(iso->BeginTransfer(buffer, sizeof buffer, completion));
    EXPECT_FALSE(iso->WaitForTransfer(*completion));

    auto model = QelTest::QelDevice(ConfigBytes().Interface(0, 0, 0xFF, 1).Endpoint(0x86, 1, 1024).Companion(1).Get());
    fake_->devices = {model};
    ASSERT_TRUE(Device().Open(0));
    ASSERT_NE(Device().IsocInEndPt(), nullptr);
    // With Companion(1) the effective size is twice the 1024-byte max packet size.
    EXPECT_EQ(Device().IsocInEndPt()->EffectivePacketSize(), 2048u);
    std::vector<std::uint8_t> data(5000);
    fake_->next_rule = EndRule::FirstCancel;  // Close ends it
    const std::size_t before = fake_->Submits();
    ASSERT_TRUE(Device().IsocInEndPt()->BeginTransfer(data.data(), static_cast<int>(data.size()), completion));
    // 5000 bytes split into 2048-byte packets: 2048 + 2048, then 5000 - 4096 = 904.
    EXPECT_EQ(fake_->Transfer(before).request.iso_packet_lengths, (std::vector<int>{2048, 2048, 904}));
}

TEST_F(TransferFixture, TransferBlockWritesAndReportsTheBytes) {
    fake_->next_rule = EndRule::AtOnce;
    std::uint8_t data[12] = {1, 2, 3};
    int length = sizeof data;
    // TransferBlock starts, waits and finishes in one call. AtOnce ends the transfer, and length
    // comes back as all 12 bytes.
    EXPECT_TRUE(Device().BulkOutEndPt()->TransferBlock(data, length));
    EXPECT_EQ(length, 12);
    EXPECT_EQ(fake_->Transfer(0).request.endpoint, 0x01);
}

TEST_F(TransferFixture, CloseEndsPendingTransfersFirst) {
    fake_->next_rule = EndRule::FirstCancel;
    std::uint8_t buffer[76] = {};
    auto completion = std::make_shared<TransferCompletion>();
    // FirstCancel means only a cancel ends this transfer, so Close must cancel it and signal the
    // completion before it returns.
    ASSERT_TRUE(In().BeginTransfer(buffer, sizeof buffer, completion));
    Device().Close();
    EXPECT_TRUE(completion->IsSignalled());
    EXPECT_FALSE(Device().IsOpen());
}

}  // namespace
