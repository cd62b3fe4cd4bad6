// The engine against the simulated Qel System (LoopbackTransport + SimPeer):
// whole upgrades whose flash must equal the image byte for byte, verify runs,
// device-side failures and a device that falls silent.
#include "upgrade/FirmwareUpgrade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>

#include "records/QELSystem.h"
#include "tests/support/LoopbackTransport.h"
#include "tests/support/McsImage.h"
#include "tests/support/NetNs.h"
#include "tests/support/PacedPeer.h"
#include "tests/support/SimPeer.h"
#include "tests/support/UpgradeProfile.h"
#include "tests/upgrade/UpgradeTestSupport.h"
#include "upgrade/McsImageFile.h"

namespace {

using namespace UpgradeTest;
using Qel::FirmwareUpgrade;
using Qel::FirmwareUpgradeErrors;
using Qel::FirmwareUpgradeEvent;
using Qel::FirmwareUpgradeStatus;
using QelTest::UpgradeProfile;

const std::vector<int> kUpgradeEvents = {2, 3, 4, 5, 6, 7, 8, 9, 0};

// A simulated upgradable system, connected, with records as the identity
// query makes them for it (the query itself is exercised in
// RefusedStartsSendNothing). Optionally the controller handles reports one
// after another, `per_report` each, behind a link of `link_delay` each way,
// and runs on a clock of the test's.
struct SimBench {
    explicit SimBench(QelSim::Profile profile, QelSim::Faults faults = {}, std::int64_t response_timeout_ms = 2000,
                      QelSim::Device::Clock clock = {}, std::chrono::milliseconds per_report = {},
                      std::chrono::milliseconds link_delay = {})
        : peer(std::make_shared<QelTest::SimPeer>(std::move(profile), std::move(faults), std::move(clock))),
          transport(per_report.count() == 0 && link_delay.count() == 0
                        ? std::shared_ptr<QelTest::IPeer>(peer)
                        : std::make_shared<QelTest::PacedPeer>(peer, per_report, link_delay),
                    QelTest::LoopbackTimes{500, response_timeout_ms, 30000}),
          system(MakeSystem(&transport)) {
        transport.Connect(system.PortName());
    }

    std::vector<std::uint8_t> Flash() {
        return peer->WithDevice([](QelSim::Device& device) { return device.Flash(); });
    }
    bool EndsWithClear() const {
        const auto frames = transport.HostFrames();
        if (frames.empty()) return false;
        const UpgradeFrame last = Classify(frames.back());
        return last.kind == UpgradeFrame::Kind::Command && last.command == 3;
    }

    std::shared_ptr<QelTest::SimPeer> peer;
    QelTest::LoopbackTransport transport;
    Qel::QELSystem system;
};

// The simulated controller's clock, which the test can make run fast: then
// every reading moves it ten seconds on, so that each phase, and each buffer
// the flash programs, is over by the next question.
class ControllerClock {
public:
    QelSim::Device::Clock Reading() const {
        return [state = state_] {
            if (state->fast) state->skipped_ns += 10'000'000'000;
            return std::chrono::steady_clock::now() + std::chrono::nanoseconds(state->skipped_ns.load());
        };
    }
    void RunFast() { state_->fast = true; }

private:
    struct State {
        std::atomic<bool> fast{false};
        std::atomic<std::int64_t> skipped_ns{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct LayoutCase {
    const char* name;
    std::size_t image_size;
    QelTest::McsOptions options;
};

TEST(FirmwareUpgradeSim, UpgradeProgramsTheImageExactly) {
    QelTest::McsOptions lower_crlf;
    lower_crlf.record_sizes = {16};
    lower_crlf.lower_case = true;
    lower_crlf.crlf = true;
    QelTest::McsOptions mixed;
    mixed.record_sizes = QelTest::MixedRecordSizes();
    mixed.crlf = true;

    const LayoutCase cases[] = {
        {"2 MiB, 16-byte records", 2u << 20, {}},
        {"32-byte records", 160u << 10, {{32}, false, false, 0}},
        {"mixed record sizes, CRLF", 160u << 10, mixed},
        {"lower-case hex, CRLF", 96u << 10, lower_crlf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = QelTest::RandomImage(c.image_size, static_cast<std::uint32_t>(c.image_size));
        SimBench bench(UpgradeProfile(image));
        std::istringstream mcs(QelTest::WriteMcs(image, c.options));
        EventRecorder recorder;
        {
            FirmwareUpgrade engine(bench.transport, bench.system, mcs);
            recorder.ExpectSender(&engine);
            for (int id = 0; id < FirmwareUpgradeEvent::Count; ++id) engine.Subscribe(id, &recorder);
            ASSERT_TRUE(engine.StartUpgrade());
            ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }, std::chrono::minutes(3)));
            EXPECT_FALSE(engine.HasError());
            EXPECT_EQ(engine.GetErrors().value, 0);
            EXPECT_TRUE(engine.GetStatus().Has(FirmwareUpgradeStatus::VerifyOk));
            EXPECT_EQ(engine.TotalBytes(), image.size());
            EXPECT_GE(engine.BytesTransferred(), image.size());
            for (int id = 0; id < FirmwareUpgradeEvent::Count; ++id) engine.Unsubscribe(id, &recorder);
        }
        EXPECT_EQ(recorder.Events(), kUpgradeEvents);
        EXPECT_TRUE(recorder.SendersOk());
        const auto flash = bench.Flash();
        EXPECT_TRUE(flash == QelTest::FlashOrder(image)) << "flash differs from the image";
        EXPECT_TRUE(WaitFor([&] { return bench.EndsWithClear(); }, std::chrono::seconds(10)));
    }
}

// The frames of a clean upgrade of a quick controller, in order: the opening
// commands, polls until Erase OK, then windows of its whole 4096-byte buffer,
// each followed by one status poll and free-space read, zero blocks up to
// Program OK, polls to the end, and the closing Clear. Scripts and devices in
// the field have seen exactly this traffic; pacing must not change it.
TEST(FirmwareUpgradeSim, ACleanRunOfAQuickControllerSendsTheKnownFrames) {
    const auto image = QelTest::RandomImage((20u << 10) + 48, 85);
    SimBench bench(UpgradeProfile(image), {}, 30000);
    std::istringstream mcs(QelTest::WriteMcs(image));
    {
        FirmwareUpgrade engine(bench.transport, bench.system, mcs);
        ASSERT_TRUE(engine.StartUpgrade());
        ASSERT_TRUE(engine.WaitUntilEnded(std::chrono::minutes(1)));
        EXPECT_FALSE(engine.HasError()) << engine.FaultText();
    }
    ASSERT_TRUE(WaitFor([&] { return bench.EndsWithClear(); }, std::chrono::seconds(10)));
    EXPECT_TRUE(bench.Flash() == QelTest::FlashOrder(image)) << "flash differs from the image";
    // 20 KiB and 48 bytes: five whole windows and a sixth, zeros after the
    // image, after which the controller reports everything up to done.
    EXPECT_EQ(RunLengthTrace(bench.transport.HostFrames()),
              "I C3 C0 S*2 F B64*64 S F B64*64 S F B64*64 S F B64*64 S F B64*64 S F B64*64 S F C3 ");
}

// A controller whose flash drains its buffer slowly is sent windows of about
// three quarters of its buffer, one question about its free space each, not the few bytes
// it drained while each question travelled: every question and every window
// costs wake-ups of every thread a connection runs, many systems at once.
TEST(FirmwareUpgradeSim, ASlowFlashGetsWindowsOfMostOfItsBuffer) {
    const auto image = QelTest::RandomImage(64u << 10, 84);
    QelSim::Profile profile = UpgradeProfile(image);
    profile.timing.program_rate = 131072;
    profile.timing.buffer_size = 4096;
    SimBench bench(profile);
    std::istringstream mcs(QelTest::WriteMcs(image));
    {
        FirmwareUpgrade engine(bench.transport, bench.system, mcs);
        ASSERT_TRUE(engine.StartUpgrade());
        ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }, std::chrono::minutes(1)));
        EXPECT_FALSE(engine.HasError());
    }
    EXPECT_TRUE(bench.Flash() == QelTest::FlashOrder(image)) << "flash differs from the image";
    // 22 windows of 3 KiB, a question each, and a few around the phases
    // (asked each time a round trip's worth had drained, it was over 70;
    // with windows of half the buffer, 32 and more).
    EXPECT_LE(bench.peer->Counters().status_polls, 22u + 8u);
}

// A verify-only run needs no image file; the controller judges what it holds.
TEST(FirmwareUpgradeSim, VerifyOnlyRun) {
    struct VerifyCase {
        const char* name;
        bool flash_holds_image;
        bool error;
    };
    const VerifyCase cases[] = {{"flash holds the image", true, false}, {"flash erased", false, true}};
    const auto image = QelTest::RandomImage(4096, 9);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QelSim::Profile profile = UpgradeProfile(image);
        profile.flash_erased = !c.flash_holds_image;
        SimBench bench(profile);
        std::ifstream missing("/nonexistent/qel/image.mcs");
        FirmwareUpgrade engine(bench.transport, bench.system, missing);
        ASSERT_TRUE(engine.StartVerify());
        ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }));
        EXPECT_EQ(engine.HasError(), c.error);
        EXPECT_EQ(engine.GetStatus().Has(FirmwareUpgradeStatus::VerifyOk), !c.error);
        EXPECT_EQ(engine.GetErrors().Has(FirmwareUpgradeErrors::CrcError), c.error);
        EXPECT_EQ(engine.BytesTransferred(), 0u);
        EXPECT_EQ(bench.peer->Counters().data_blocks, 0u);
    }
}

// Each device-side failure, raised by the simulated controller at its phase.
TEST(FirmwareUpgradeSim, DeviceReportedErrors) {
    const std::uint8_t bits[] = {FirmwareUpgradeErrors::FlashIdError, FirmwareUpgradeErrors::EraseError,
                                 FirmwareUpgradeErrors::ProgramError, FirmwareUpgradeErrors::TimedOut,
                                 FirmwareUpgradeErrors::CrcError};
    const auto image = QelTest::RandomImage(8192, 10);
    for (std::uint8_t bit : bits) {
        SCOPED_TRACE(static_cast<int>(bit));
        QelSim::Faults faults;
        faults.upgrade_error = bit;
        SimBench bench(UpgradeProfile(image), faults);
        std::istringstream mcs(QelTest::WriteMcs(image));
        EventRecorder recorder;
        FirmwareUpgrade engine(bench.transport, bench.system, mcs);
        for (int id = 0; id < FirmwareUpgradeEvent::Count; ++id) engine.Subscribe(id, &recorder);
        ASSERT_TRUE(engine.StartUpgrade());
        ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }));
        EXPECT_TRUE(engine.HasError());
        EXPECT_TRUE(engine.GetErrors().Has(bit));
        EXPECT_FALSE(engine.GetStatus().Has(FirmwareUpgradeStatus::VerifyOk));
        const auto events = recorder.Events();
        EXPECT_NE(std::find(events.begin(), events.end(), FirmwareUpgradeEvent::Error), events.end());
        EXPECT_TRUE(WaitFor([&] { return bench.EndsWithClear(); }, std::chrono::seconds(10)));
    }
}

// Without an image size the total reads 0x220000; the run itself succeeds.
TEST(FirmwareUpgradeSim, NoImageSize) {
    const QelSim::ImageSizeFault faults[] = {QelSim::ImageSizeFault::Rejected, QelSim::ImageSizeFault::Zero};
    const auto image = QelTest::RandomImage(8192, 11);
    for (auto fault : faults) {
        QelSim::Faults f;
        f.image_size = fault;
        SimBench bench(UpgradeProfile(image), f);
        std::istringstream mcs(QelTest::WriteMcs(image));
        FirmwareUpgrade engine(bench.transport, bench.system, mcs);
        ASSERT_TRUE(engine.StartUpgrade());
        EXPECT_EQ(engine.TotalBytes(), 0x220000u);
        ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }));
        EXPECT_FALSE(engine.HasError());
        EXPECT_EQ(engine.TotalBytes(), 0x220000u);
        EXPECT_EQ(bench.Flash(), QelTest::FlashOrder(image));
    }
}

// A malformed line part-way through the image stops the run before the bad
// record's block goes out; no event announces the host-side failure.
TEST(FirmwareUpgradeSim, MalformedLineIsAStreamError) {
    const auto image = QelTest::RandomImage(16384, 12);
    std::string text = QelTest::WriteMcs(image);
    const std::size_t at = text.find('\n', text.size() / 2) + 1;
    text.insert(at, ":10000000XYZ\n");
    SimBench bench(UpgradeProfile(image));
    std::istringstream mcs(text);
    EventRecorder recorder;
    FirmwareUpgrade engine(bench.transport, bench.system, mcs);
    for (int id = 0; id < FirmwareUpgradeEvent::Count; ++id) engine.Subscribe(id, &recorder);
    ASSERT_TRUE(engine.StartUpgrade());
    ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }));
    EXPECT_TRUE(engine.HasError());
    EXPECT_EQ(engine.GetErrors().value, FirmwareUpgradeErrors::StreamError);
    EXPECT_LT(engine.BytesTransferred(), image.size());
    EXPECT_EQ(recorder.Events(), (std::vector<int>{2, 3, 4, 5, 6}));
    EXPECT_TRUE(WaitFor([&] { return bench.EndsWithClear(); }, std::chrono::seconds(10)));
}

// The controller falls silent in the middle of programming: the run ends with
// TimedOut after the injected number of unanswered reads, the closing Clear is
// still written, and the engine can be destroyed.
TEST(FirmwareUpgradeSim, DeviceStopsAnsweringMidProgramming) {
    const auto image = QelTest::RandomImage(256u << 10, 13);
    QelSim::Faults faults;
    faults.silent_from_status_poll = 20;
    QelSim::Profile profile = UpgradeProfile(image);
    SimBench bench(profile, faults, 150);
    std::istringstream mcs(QelTest::WriteMcs(image));
    {
        FirmwareUpgrade engine(bench.transport, bench.system, mcs, 3);
        ASSERT_TRUE(engine.StartUpgrade());
        ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(engine.HasError());
        EXPECT_EQ(engine.GetErrors().value, FirmwareUpgradeErrors::TimedOut);
        EXPECT_TRUE(engine.GetStatus().InProgrammingPhase());
        EXPECT_GT(engine.BytesTransferred(), 0u);
        EXPECT_LT(engine.BytesTransferred(), image.size());
    }
    EXPECT_TRUE(WaitFor([&] { return bench.EndsWithClear(); }, std::chrono::seconds(10)));
}

// Runs that cannot have put the image into the flash never end as a success:
// a controller that claims done without the stage that proves it, a buffer
// that never has room for a block, and a device image smaller than the file.
TEST(FirmwareUpgradeSim, RunsThatCannotHaveWrittenTheImageAreFailures) {
    const auto image = QelTest::RandomImage(4096, 14);
    struct Case {
        const char* name;
        bool verify;
        QelSim::Faults faults;
        std::uint8_t errors;     // expected error bits
        const char* fault_text;  // a fragment of FaultText
    };
    QelSim::Faults fake_done;
    fake_done.fake_done = true;
    QelSim::Faults no_room;
    no_room.buffer_size = 8;
    const Case cases[] = {
        {"upgrade, done without Program OK", false, fake_done, FirmwareUpgradeErrors::ProgramError,
         "without Program OK"},
        {"verify, done without Verify OK", true, fake_done, 0, "without Verify OK"},
        {"free space below one block", false, no_room, FirmwareUpgradeErrors::TimedOut, "no progress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimBench bench(UpgradeProfile(image), c.faults);
        std::istringstream mcs(QelTest::WriteMcs(image));
        EventRecorder recorder;
        FirmwareUpgrade engine(bench.transport, bench.system, mcs, FirmwareUpgrade::kDefaultUnansweredLimit,
                               std::chrono::milliseconds(300));
        for (int id = 0; id < FirmwareUpgradeEvent::Count; ++id) engine.Subscribe(id, &recorder);
        ASSERT_TRUE(c.verify ? engine.StartVerify() : engine.StartUpgrade());
        ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }, std::chrono::seconds(30)));
        EXPECT_TRUE(engine.HasError());
        EXPECT_EQ(engine.GetErrors().value, c.errors);
        EXPECT_NE(engine.FaultText().find(c.fault_text), std::string::npos) << engine.FaultText();
        const auto events = recorder.Events();
        EXPECT_EQ(std::count(events.begin(), events.end(), FirmwareUpgradeEvent::Done), 0);
        EXPECT_TRUE(WaitFor([&] { return bench.EndsWithClear(); }, std::chrono::seconds(10)));
        EXPECT_NE(bench.Flash(), QelTest::FlashOrder(image));
    }
}

// A device that would program only the head of the image is refused before
// the run: nothing but the image-size read goes out, nothing is erased. An
// image that fits exactly is accepted.
TEST(FirmwareUpgradeSim, ImageLargerThanTheDeviceImageIsRefusedBeforeAnythingIsErased) {
    const auto image = QelTest::RandomImage(4096, 15);
    for (const std::uint32_t device_size : {4095u, 2048u, 16u}) {
        SCOPED_TRACE(device_size);
        QelSim::Profile profile = UpgradeProfile(image);
        profile.image_size = device_size;
        profile.flash_erased = false;
        SimBench bench(profile);
        const auto flash_before = bench.Flash();
        std::istringstream mcs(QelTest::WriteMcs(image));
        FirmwareUpgrade engine(bench.transport, bench.system, mcs);
        EXPECT_FALSE(engine.StartUpgrade());
        EXPECT_NE(engine.FaultText().find(std::to_string(device_size) + " bytes"), std::string::npos)
            << engine.FaultText();
        EXPECT_NE(engine.FaultText().find("4096 bytes"), std::string::npos) << engine.FaultText();
        const auto frames = bench.transport.HostFrames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(Classify(frames.front()).kind, UpgradeFrame::Kind::ImageSizeRead);
        EXPECT_EQ(bench.Flash(), flash_before);
    }
    QelSim::Profile exact = UpgradeProfile(image);
    exact.image_size = 4096;
    SimBench bench(exact);
    std::istringstream mcs(QelTest::WriteMcs(image));
    FirmwareUpgrade engine(bench.transport, bench.system, mcs);
    ASSERT_TRUE(engine.StartUpgrade());
    ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }));
    EXPECT_FALSE(engine.HasError()) << engine.FaultText();
    EXPECT_EQ(bench.Flash(), QelTest::FlashOrder(image));
}

// The console checks the file once and keeps its decoded data: whatever
// happens to the file afterwards, the flash gets exactly what was checked.
TEST(FirmwareUpgradeSim, AFileChangedAfterItsCheckCannotBeProgrammedUnchecked) {
    const auto image = QelTest::RandomImage(96u << 10, 16);
    const std::string other = QelTest::WriteMcs(QelTest::RandomImage(96u << 10, 17));
    const struct {
        const char* name;
        std::string replacement;
    } cases[] = {
        {"replaced by another sound image", other},
        {"replaced by damaged text", other.substr(0, other.size() / 2) + "garbage\n"},
    };
    QelTest::TempDir folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder.Path() + "/fw.mcs";
        const std::string text = QelTest::WriteMcs(image);
        QelTest::WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
        const Qel::McsImageFile file = Qel::LoadMcsImage(path);
        ASSERT_TRUE(file.check.ok) << file.check.message;
        QelTest::WriteFileBytes(path, std::vector<std::uint8_t>(c.replacement.begin(), c.replacement.end()));

        SimBench bench(UpgradeProfile(image));
        FirmwareUpgrade engine(bench.transport, bench.system, file.data);
        EXPECT_FALSE(engine.WaitUntilEnded(std::chrono::milliseconds(1))) << "no run has ended before a start";
        ASSERT_TRUE(engine.StartUpgrade());
        ASSERT_TRUE(engine.WaitUntilEnded(std::chrono::minutes(3)));
        EXPECT_TRUE(engine.IsDone());
        EXPECT_FALSE(engine.HasError()) << engine.FaultText();
        EXPECT_TRUE(bench.Flash() == QelTest::FlashOrder(image)) << "flash differs from the checked image";
    }
}

// Records as the identity query builds them: the upgradable board is
// accepted; starts are refused, with nothing sent, for a system that cannot be
// upgraded remotely and for records that were never identified.
TEST(FirmwareUpgradeSim, StartsFollowTheIdentifiedRecords) {
    {
        auto peer = std::make_shared<QelTest::SimPeer>(UpgradeProfile(QelTest::RandomImage(64, 1)));
        QelTest::LoopbackTransport transport(peer);
        transport.Connect("SIM");
        Qel::QELSystem system(&transport, "SIM");
        system.QueryIdentity();
        std::ifstream missing("/nonexistent/qel/image.mcs");
        FirmwareUpgrade engine(transport, system, missing);
        ASSERT_TRUE(engine.StartVerify());
        ASSERT_TRUE(WaitFor([&] { return engine.IsDone(); }));
    }
    struct RefusalCase {
        const char* name;
        const char* profile;
        bool identify;
    };
    const RefusalCase cases[] = {
        {"synthesiser without remote upgrade", "qel4b-pro", true},
        {"unidentified records", "ulix3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = std::make_shared<QelTest::SimPeer>(*QelSim::ProfileByName(c.profile));
        QelTest::LoopbackTransport transport(peer);
        transport.Connect("SIM");
        Qel::QELSystem system(&transport, "SIM");
        if (c.identify) {
            system.QueryIdentity();
            ASSERT_TRUE(system.Synthesiser().IsValid());
        }
        const auto before = transport.HostFrameCount();
        std::istringstream mcs(QelTest::WriteMcs(QelTest::RandomImage(64, 1)));
        {
            FirmwareUpgrade engine(transport, system, mcs);
            EXPECT_FALSE(engine.StartUpgrade());
            EXPECT_FALSE(engine.StartVerify());
        }
        EXPECT_EQ(transport.HostFrameCount(), before);
        EXPECT_EQ(peer->Counters().by_type.count(0x20), 0u);
    }
}

// --- Cancel ---------------------------------------------------------------------

struct CancelCase {
    const char* name;
    bool verify;
    std::function<void(QelSim::UpgradeTiming&)> slow_down;  // the phase the cancel finds the run in
    QelSim::Faults faults;
    std::int64_t reply_timeout_ms;
    // When the test cancels, from its own thread.
    std::function<bool(const FirmwareUpgrade&, QelTest::SimPeer&)> cancel_when;
    Qel::FirmwareUpgradePhase phase;  // the phase the run says it was cancelled in
    bool second_run;                  // the controller still answers: a new run on the connection succeeds
};

// A cancel from another thread ends the run in any phase at once, a wait for
// an answer the controller never gives included (far shorter than its reply
// timeout): no more data, the closing Clear, the phase it was in, and a
// connection the next run succeeds on.
TEST(FirmwareUpgradeSim, CancelEndsTheRunInEachPhaseAndTheConnectionServesTheNext) {
    QelSim::Faults silent;
    silent.silent_from_status_poll = 3;
    const auto has = [](std::uint8_t bit) {
        return [bit](const FirmwareUpgrade& engine, QelTest::SimPeer&) { return engine.GetStatus().Has(bit); };
    };
    const CancelCase cases[] = {
        {"before Erase OK", false, [](auto& t) { t.erase_ms = 60000; }, {}, 2000,
         has(FirmwareUpgradeStatus::EnteredUpgradeMode), Qel::FirmwareUpgradePhase::Preparing, true},
        {"while programming", false, [](auto& t) { t.program_rate = 32768; }, {}, 2000,
         [](const FirmwareUpgrade& engine, QelTest::SimPeer&) { return engine.BytesTransferred() >= 16384; },
         Qel::FirmwareUpgradePhase::Programming, true},
        {"after Program OK", false, [](auto& t) { t.verify_ms = 60000; }, {}, 2000,
         has(FirmwareUpgradeStatus::ProgramOk), Qel::FirmwareUpgradePhase::Verifying, true},
        {"verify run", true, [](auto& t) { t.verify_ms = 60000; }, {}, 2000,
         has(FirmwareUpgradeStatus::EnteredUpgradeMode), Qel::FirmwareUpgradePhase::Verifying, true},
        {"awaiting an answer that never comes", false, [](auto& t) { t.erase_ms = 60000; }, silent, 10000,
         [](const FirmwareUpgrade&, QelTest::SimPeer& peer) { return peer.Counters().status_polls >= 3; },
         Qel::FirmwareUpgradePhase::Preparing, false},
    };
    const auto image = QelTest::RandomImage(96u << 10, 86);
    for (const CancelCase& c : cases) {
        SCOPED_TRACE(c.name);
        QelSim::Profile profile = UpgradeProfile(image);
        c.slow_down(profile.timing);
        ControllerClock clock;
        SimBench bench(profile, c.faults, c.reply_timeout_ms, clock.Reading());
        std::istringstream mcs(QelTest::WriteMcs(image));
        FirmwareUpgrade engine(bench.transport, bench.system, mcs, FirmwareUpgrade::kDefaultUnansweredLimit,
                               FirmwareUpgrade::kDefaultStallLimit,
                               std::chrono::milliseconds(c.reply_timeout_ms));
        EventRecorder recorder;
        for (int id = 0; id < FirmwareUpgradeEvent::Count; ++id) engine.Subscribe(id, &recorder);
        ASSERT_TRUE(c.verify ? engine.StartVerify() : engine.StartUpgrade());
        ASSERT_TRUE(WaitFor([&] { return c.cancel_when(engine, *bench.peer); }, std::chrono::seconds(30)));
        EXPECT_EQ(engine.Phase(), c.phase) << "before the cancel";

        std::size_t frames_at_cancel = 0;
        std::thread canceller([&] {
            frames_at_cancel = bench.transport.HostFrameCount();
            engine.Cancel();
        });
        canceller.join();
        ASSERT_TRUE(engine.WaitUntilEnded(std::chrono::seconds(5))) << "the cancel was not seen at once";
        EXPECT_TRUE(engine.Cancelled());
        EXPECT_TRUE(engine.IsDone());
        EXPECT_TRUE(engine.HasError());
        EXPECT_EQ(engine.GetErrors().value, 0) << "a cancel is the host's, not the controller's";
        EXPECT_EQ(engine.Phase(), c.phase);
        EXPECT_NE(engine.FaultText().find("cancelled"), std::string::npos) << engine.FaultText();
        ASSERT_TRUE(WaitFor([&] { return bench.EndsWithClear(); }, std::chrono::seconds(10)));
        const auto frames = bench.transport.HostFrames();
        const auto blocks_after = std::count_if(frames.begin() + static_cast<std::ptrdiff_t>(frames_at_cancel),
                                                frames.end(), [](const auto& frame) {
                                                    return Classify(frame).kind == UpgradeFrame::Kind::Block;
                                                });
        EXPECT_LE(blocks_after, 64) << "fed on after the cancel";
        const auto events = recorder.Events();
        EXPECT_EQ(std::count(events.begin(), events.end(), FirmwareUpgradeEvent::Error), 0);
        EXPECT_EQ(std::count(events.begin(), events.end(), FirmwareUpgradeEvent::Done), 0);
        for (int id = 0; id < FirmwareUpgradeEvent::Count; ++id) engine.Unsubscribe(id, &recorder);

        if (!c.second_run) {
            // Nothing will answer what is still awaited: leave without a drain.
            bench.transport.LoseLine();
            continue;
        }
        clock.RunFast();
        ASSERT_TRUE(engine.StartUpgrade());
        ASSERT_TRUE(engine.WaitUntilEnded(std::chrono::minutes(1)));
        EXPECT_FALSE(engine.HasError()) << engine.FaultText();
        EXPECT_FALSE(engine.Cancelled());
        EXPECT_TRUE(bench.Flash() == QelTest::FlashOrder(image)) << "flash differs from the image";
    }
}

// --- Progress and lost answers -----------------------------------------------------

// The programming phase reports its progress every 100 ms or so: the bytes
// only grow, the total is the device's image size, the rate is known once
// data moves, and nothing is reported once the run is done.
TEST(FirmwareUpgradeSim, ProgressIsPushedThroughTheProgrammingPhase) {
    const auto image = QelTest::RandomImage(192u << 10, 87);
    QelSim::Profile profile = UpgradeProfile(image);
    profile.timing.program_rate = 262144;
    SimBench bench(profile);
    Qel::McsImageData data;
    const auto device_order = QelTest::FlashOrder(image);
    data.Append(device_order.data(), device_order.size());
    FirmwareUpgrade engine(bench.transport, bench.system, data);
    struct Sample {
        Qel::FirmwareUpgradeProgress progress;
        bool done;
        Qel::FirmwareUpgradePhase phase;
    };
    std::mutex mutex;
    std::vector<Sample> samples;
    engine.SetProgressHandler([&](const Qel::FirmwareUpgradeProgress& progress) {
        std::lock_guard<std::mutex> guard(mutex);
        samples.push_back({progress, engine.IsDone(), engine.Phase()});
    });
    ASSERT_TRUE(engine.StartUpgrade());
    ASSERT_TRUE(engine.WaitUntilEnded(std::chrono::minutes(1)));
    ASSERT_FALSE(engine.HasError()) << engine.FaultText();
    engine.SetProgressHandler({});

    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_GE(samples.size(), 3u) << "about 0.75 s of programming";
    for (std::size_t k = 0; k < samples.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(samples[k].done);
        EXPECT_EQ(samples[k].phase, Qel::FirmwareUpgradePhase::Programming);
        EXPECT_EQ(samples[k].progress.total, image.size());
        EXPECT_LE(samples[k].progress.bytes, engine.BytesTransferred());
        if (k > 0) {
            EXPECT_GE(samples[k].progress.bytes, samples[k - 1].progress.bytes);
        }
    }
    // Paced by the flash: 256 KiB/s, give or take the buffer.
    EXPECT_GT(samples.back().progress.rate, 100000.0);
    EXPECT_LT(samples.back().progress.rate, 1000000.0);
}

// Answers the controller lost during a run are counted for the run.
TEST(FirmwareUpgradeSim, AnswersLostDuringARunAreCounted) {
    QelSim::Profile profile = UpgradeProfile(QelTest::RandomImage(4096, 88));
    profile.flash_erased = false;
    profile.timing.verify_ms = 600;
    QelSim::Faults faults;
    faults.drop_every = 4;
    SimBench bench(profile, faults, 100);
    std::istringstream no_image;
    FirmwareUpgrade engine(bench.transport, bench.system, no_image);
    ASSERT_TRUE(engine.StartVerify());
    ASSERT_TRUE(engine.WaitUntilEnded(std::chrono::seconds(30)));
    EXPECT_FALSE(engine.HasError()) << engine.FaultText();
    EXPECT_GE(engine.AnswersLost(), 2u);
    EXPECT_LE(engine.AnswersLost(), bench.transport.LostAnswers());
}

// --- Windows sized to the controller ---------------------------------------------------

// A controller that handles one report after another, 60 ms each, with a
// 4096-byte buffer: a window of the whole buffer would keep the poll behind
// it waiting 3.8 s, past the 2 s reply timeout. Windows sized to its pace
// get every answer in time, and the image in whole.
TEST(FirmwareUpgradeSim, AControllerHandlingReportsSlowlyGetsWindowsItAnswersInTime) {
    const auto image = QelTest::RandomImage(4096, 89);
    SimBench bench(UpgradeProfile(image), {}, 2000, {}, std::chrono::milliseconds(60));
    std::istringstream mcs(QelTest::WriteMcs(image));
    FirmwareUpgrade engine(bench.transport, bench.system, mcs);
    ASSERT_TRUE(engine.StartUpgrade());
    ASSERT_TRUE(engine.WaitUntilEnded(std::chrono::minutes(1)));
    EXPECT_FALSE(engine.HasError()) << engine.FaultText();
    EXPECT_EQ(bench.transport.LostAnswers(), 0u);
    EXPECT_EQ(engine.AnswersLost(), 0u);
    EXPECT_TRUE(bench.Flash() == QelTest::FlashOrder(image)) << "flash differs from the image";
}

// A link with a 150 ms round trip and a quick controller: after one smaller
// window, while the pacer cannot yet tell latency from handling, every window
// takes the whole buffer again.
TEST(FirmwareUpgradeSim, ALinkOfLongLatencyStillGetsWholeWindows) {
    const auto image = QelTest::RandomImage(32u << 10, 90);
    SimBench bench(UpgradeProfile(image), {}, 2000, {}, std::chrono::milliseconds(0), std::chrono::milliseconds(75));
    std::istringstream mcs(QelTest::WriteMcs(image));
    FirmwareUpgrade engine(bench.transport, bench.system, mcs);
    ASSERT_TRUE(engine.StartUpgrade());
    ASSERT_TRUE(engine.WaitUntilEnded(std::chrono::minutes(1)));
    EXPECT_FALSE(engine.HasError()) << engine.FaultText();
    EXPECT_EQ(bench.transport.LostAnswers(), 0u);
    EXPECT_TRUE(bench.Flash() == QelTest::FlashOrder(image)) << "flash differs from the image";
    const std::string trace = RunLengthTrace(bench.transport.HostFrames());
    // Eight whole windows' worth: at most one smaller window, then whole ones.
    const auto whole = [&] {
        std::size_t count = 0;
        for (std::size_t at = trace.find("B64*64 "); at != std::string::npos; at = trace.find("B64*64 ", at + 1)) {
            ++count;
        }
        return count;
    }();
    EXPECT_GE(whole, 7u) << trace;
}

}  // namespace
