// EEPROM access driven through a recording connection manager: the requests
// it queues, how replies and failures end an operation, the supervisor, and
// what the synthesiser EEPROM table code does when nothing can be queued or
// no event ever comes. Events are raised by the test on its own thread.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "identity/EEPROM.h"
#include "identity/SynthEEPROM.h"
#include "messaging/IConnectionManager.h"
#include "messaging/Message.h"
#include "records/QELSystem.h"
#include "tests/support/FakeConnectionManager.h"
#include "tests/support/LoopbackTransport.h"

namespace {

using namespace Qel;
using Bytes = std::vector<std::uint8_t>;

using RecordingManager = QelTest::FakeConnectionManager;

// Counts the EEPROM's own events.
class EventLog : public IEventHandler {
public:
    // Each event is stored as an (event, param) pair in the order it arrives, and the sender
    // pointer is dropped. Tests compare the whole vector, so an extra or repeated event fails them
    // as surely as a wrong one.
    void OnEvent(void*, int event, int param) override { events.emplace_back(event, param); }
    std::vector<std::pair<int, int>> events;
};

// A system on the recording manager with a named synthesiser, plus an EEPROM whose every event
// lands in log. Members are built in declaration order: manager exists before system is handed it,
// and eeprom, declared last, is destroyed first.
struct Bench {
    Bench() : system(&manager, "port") {
        // A named synthesiser is needed for requests to go out. With a default-constructed one,
        // ReadEEPROM returns 0 and nothing is sent, as the "synthesiser not identified" case
        // shows.
        system.Synthesiser() =
            QELSynthesiser("Ulix3", "Ulix3 Synthesiser", SynthCaps{}, FirmwareVersion{}, SynthEEPROMTable{}, nullptr);
        // Built only after the synthesiser is assigned. Constructing it subscribes it to seven
        // message events of the manager.
        eeprom = std::make_unique<EEPROM>(system);
        // Subscribes log to every EEPROM event id from 0 up to EEPROMEvent::Count - 1.
        for (int e = 0; e < EEPROMEvent::Count; ++e) {
            eeprom->Subscribe(e, &log);
        }
    }
    // The destructor body runs before any member is destroyed, so eeprom still exists when log is
    // unsubscribed from the same ids.
    ~Bench() {
        for (int e = 0; e < EEPROMEvent::Count; ++e) {
            eeprom->Unsubscribe(e, &log);
        }
    }

    // Records subscriptions and every queued report, and lets the test deliver replies and events
    // itself with Reply and Raise.
    RecordingManager manager;
    QELSystem system;
    EventLog log;
    std::unique_ptr<EEPROM> eeprom;
};

// Returns n bytes counting up from first and wrapping at 256, so Filled(4, 0xFE) gives FE FF 00
// 01. Distinct contents let a test see which reply ended up where.
Bytes Filled(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>(first + i);
    }
    return b;
}

TEST(EEPROM, SubscribesAndUnsubscribesInOrder) {
    RecordingManager manager;
    QELSystem system(&manager, "port");
    {
        EEPROM eeprom(system);
        // Subscription order is fixed and unsorted. Unsubscription below follows the same order,
        // not its reverse.
        EXPECT_EQ(manager.subscriptions, (std::vector<int>{2, 1, 3, 5, 4, 7, 6}));
        for (int e : {1, 2, 3, 4, 5, 6, 7}) {
            EXPECT_EQ(manager.trigger.SubscriberCount(e), 1U) << e;
        }
    }
    // Leaving the scope removes all seven subscriptions, and no event id of the manager keeps any
    // subscriber.
    EXPECT_EQ(manager.unsubscriptions, (std::vector<int>{2, 1, 3, 5, 4, 7, 6}));
    for (int e = 0; e < MessageEvent::kCount; ++e) {
        EXPECT_EQ(manager.trigger.SubscriberCount(e), 0U) << e;
    }
}

TEST(EEPROM, ReadQueuesEightRequestsAndGathersRepliesInOrder) {
    Bench b;
    // ReadEEPROM returns the id of the last queued request: eight 64-byte reads give 8.
    const int last = b.eeprom->ReadEEPROM();
    ASSERT_EQ(b.manager.sent.size(), 8U);
    EXPECT_EQ(last, 8);
    for (std::size_t i = 0; i < 8; ++i) {
        // Every report carries ID 1 and context 0. Reads are marked by HDR 0x82, where writes use
        // 0x02.
        const HostReport& r = b.manager.sent[i];
        EXPECT_EQ(r.ID, 1);
        EXPECT_EQ(r.HDR, 0x82);
        EXPECT_EQ(r.CONTEXT, 0);
        // Eight steps of 0x40 from 0x200 end at 0x3C0, covering the 512 bytes from 0x200 to 0x3FF.
        EXPECT_EQ(r.ADDR, 0x200 + 0x40 * i);
        EXPECT_EQ(r.LEN, 64);
    }
    Bytes expected;
    for (int id = 1; id <= 8; ++id) {
        // No event comes until the eighth reply.
        EXPECT_TRUE(b.log.events.empty());
        // Reply k is filled from k*16 upward, so a chunk stored out of order would change the
        // gathered bytes.
        const Bytes payload = Filled(64, static_cast<std::uint8_t>(id * 16));
        expected.insert(expected.end(), payload.begin(), payload.end());
        b.manager.Reply(id, payload);
    }
    // A single ReadDone is raised, and its param is the last request id.
    EXPECT_EQ(b.log.events, (std::vector<std::pair<int, int>>{{EEPROMEvent::ReadDone, 8}}));
    EXPECT_EQ(b.eeprom->EEPROMData(), expected);
}

TEST(EEPROM, OnlyTheOldestPendingRequestTakesAReply) {
    Bench b;
    b.eeprom->ReadEEPROM();
    // Only the oldest pending request can take a reply. This one is for id 2 while id 1 is still
    // waiting, so it is dropped, and id 42 was never queued.
    b.manager.Reply(2, Filled(64, 0));   // not the oldest: ignored
    b.manager.Reply(42, Filled(64, 0));  // not ours at all
    EXPECT_TRUE(b.eeprom->EEPROMData().empty());
    for (int id = 1; id <= 8; ++id) {
        b.manager.Reply(id, Bytes(64, static_cast<std::uint8_t>(id)));
    }
    ASSERT_EQ(b.log.events.size(), 1U);
    EXPECT_EQ(b.log.events[0].first, EEPROMEvent::ReadDone);
    const Bytes data = b.eeprom->EEPROMData();
    ASSERT_EQ(data.size(), 512U);
    // Byte 64 opens the second chunk. Its value 2 comes from the later reply for id 2, not the
    // zeros of the dropped one.
    EXPECT_EQ(data[64], 2);
}

TEST(EEPROM, AnyFailedRequestEndsTheOperationWithOneTransferError) {
    struct Case {
        const char* what;
        int event;
        int failing_id;
    };
    const std::vector<Case> cases = {
        {"third request times out", MessageEvent::ResponseTimedOut, 3},
        {"first request fails to send", MessageEvent::SendFailed, 1},
        {"send timeout", MessageEvent::SendTimedOut, 5},
        {"CRC error", MessageEvent::ResponseCrcError, 2},
        {"event 6", 6, 4},
        {"rejected reply", MessageEvent::ResponseError, 3},
        {"last request times out", MessageEvent::ResponseTimedOut, 8},
    };
    // Each case fails exactly one request with the given event and answers the other seven.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        ASSERT_EQ(b.eeprom->ReadEEPROM(), 8);
        for (int id = 1; id <= 8; ++id) {
            if (id == c.failing_id) {
                b.manager.Raise(c.event, id);
            } else {
                b.manager.Reply(id, Bytes(64, 0xAA));
            }
            // Even a failure on request 1 raises nothing until every request has settled, so no
            // event appears before id 8.
            if (id < 8) {
                EXPECT_TRUE(b.log.events.empty());
            }
        }
        // Any failure gives exactly one TransferError, with the last id as its param.
        EXPECT_EQ(b.log.events, (std::vector<std::pair<int, int>>{{EEPROMEvent::TransferError, 8}}));
    }
}

// The sender thread raises a send failure while the parser may still be
// delivering the reply of an older request: the failure must still count.
TEST(EEPROM, SendFailureMayOvertakeAnOlderReply) {
    Bench b;
    b.eeprom->ReadEEPROM();
    // Both send failures arrive before the reply to the oldest request, id 1, and each is still
    // counted.
    b.manager.Raise(MessageEvent::SendFailed, 2);
    b.manager.Raise(MessageEvent::SendFailed, 8);
    b.manager.Reply(1, Bytes(64, 1));
    for (int id = 3; id <= 7; ++id) {
        b.manager.Reply(id, Bytes(64, 1));
    }
    // The seven settled requests plus these two failures end the read in one TransferError once id
    // 8 is accounted for.
    EXPECT_EQ(b.log.events, (std::vector<std::pair<int, int>>{{EEPROMEvent::TransferError, 8}}));
}

// A lost connection ends every request still pending without an event of
// its own: the operation must end at once rather than at its waiter's bound.
TEST(EEPROM, ALostConnectionEndsAnOperationWithRequestsStillPending) {
    struct ReadCase {
        const char* what;
        // The number of requests, in id order, that are replied to before the connection is lost.
        int answered;  // of the eight requests, before the loss
        std::pair<int, int> event;
    };
    // With all eight answered, ReadDone has already been raised, so the loss finds nothing pending
    // and adds nothing.
    for (const ReadCase& c : {ReadCase{"read, three of eight answered", 3, {EEPROMEvent::TransferError, 8}},
                              ReadCase{"read, nothing pending", 8, {EEPROMEvent::ReadDone, 8}}}) {
        SCOPED_TRACE(c.what);
        Bench b;
        ASSERT_EQ(b.eeprom->ReadEEPROM(), 8);
        for (int id = 1; id <= c.answered; ++id) {
            b.manager.Reply(id, Bytes(64, 0xAA));
        }
        // The connection-lost event carries -1 as its param.
        b.manager.Raise(MessageEvent::ConnectionLost, -1);
        EXPECT_EQ(b.log.events, (std::vector<std::pair<int, int>>{c.event}));
        b.manager.Raise(MessageEvent::ConnectionLost, -1);  // raised once, but must not end anything twice
        // The next id is 4 in the first case and 9 in the second. Neither may add an event once
        // the operation has ended.
        b.manager.Reply(c.answered + 1, Bytes(64, 0xAA));
        EXPECT_EQ(b.log.events.size(), 1U);
    }
    {
        SCOPED_TRACE("write, none answered");
        Bench b;
        // 100 bytes make two write requests, so losing the connection before any reply ends the
        // write with param 2.
        b.eeprom->SetEEPROMData(Filled(100, 0));
        ASSERT_TRUE(b.eeprom->WriteEEPROM());
        b.manager.Raise(MessageEvent::ConnectionLost, -1);
        EXPECT_EQ(b.log.events, (std::vector<std::pair<int, int>>{{EEPROMEvent::TransferError, 2}}));
    }
}

TEST(EEPROM, WriteSplitsIntoRequestsOfAtMost64Bytes) {
    Bench b;
    const Bytes data = Filled(100, 0);
    b.eeprom->SetEEPROMData(data);
    ASSERT_TRUE(b.eeprom->WriteEEPROM());
    ASSERT_EQ(b.manager.sent.size(), 2U);
    const HostReport& first = b.manager.sent[0];
    const HostReport& second = b.manager.sent[1];
    // A write is marked by HDR 0x02, against 0x82 for a read.
    EXPECT_EQ(first.HDR, 0x02);
    EXPECT_EQ(first.ADDR, 0x200);
    EXPECT_EQ(first.LEN, 64);
    EXPECT_EQ(first.Payload(), Bytes(data.begin(), data.begin() + 64));
    EXPECT_EQ(second.ADDR, 0x240);
    // 100 bytes split into 64 at 0x200 and the remaining 36 at 0x240.
    EXPECT_EQ(second.LEN, 36);
    EXPECT_EQ(second.Payload(), Bytes(data.begin() + 64, data.end()));
    // A write is settled by a reply with an empty payload. WriteDone comes only with the second
    // one, carrying param 2.
    b.manager.Reply(1, {});
    EXPECT_TRUE(b.log.events.empty());
    b.manager.Reply(2, {});
    EXPECT_EQ(b.log.events, (std::vector<std::pair<int, int>>{{EEPROMEvent::WriteDone, 2}}));
    EXPECT_EQ(b.eeprom->EEPROMData(), data);  // a write keeps the buffer
}

TEST(EEPROM, NothingQueuedMeansNoEventAndAFailedResult) {
    {
        SCOPED_TRACE("empty write");
        Bench b;
        b.eeprom->SetEEPROMData({});
        EXPECT_FALSE(b.eeprom->WriteEEPROM());
        EXPECT_TRUE(b.manager.sent.empty());
    }
    {
        SCOPED_TRACE("write past the area");
        Bench b;
        // One byte more than the 512-byte area starting at 0x200. Nothing is queued, rather than a
        // partial write.
        b.eeprom->SetEEPROMData(Bytes(513, 0));
        EXPECT_FALSE(b.eeprom->WriteEEPROM());
        EXPECT_TRUE(b.manager.sent.empty());
    }
    {
        SCOPED_TRACE("synthesiser not identified");
        Bench b;
        b.system.Synthesiser() = QELSynthesiser();
        // Without an identified synthesiser the read queues nothing and returns 0, which is not a
        // request id.
        EXPECT_EQ(b.eeprom->ReadEEPROM(), 0);
        b.eeprom->SetEEPROMData(Bytes(10, 0));
        EXPECT_FALSE(b.eeprom->WriteEEPROM());
        EXPECT_TRUE(b.manager.sent.empty());
    }
    {
        SCOPED_TRACE("manager closed");
        Bench b;
        // With refuse_after at 0 the manager accepts nothing, and ReadEEPROM reports this as -1.
        b.manager.refuse_after = 0;
        EXPECT_EQ(b.eeprom->ReadEEPROM(), -1);
        b.eeprom->SetEEPROMData(Bytes(10, 0));
        EXPECT_FALSE(b.eeprom->WriteEEPROM());
    }
    {
        SCOPED_TRACE("manager closes part way: what was queued ends in an error");
        Bench b;
        b.manager.refuse_after = 3;
        // Only three of the eight reads were accepted, and 3 is returned. Answering all three
        // still ends in TransferError, because the read is incomplete.
        EXPECT_EQ(b.eeprom->ReadEEPROM(), 3);
        for (int id = 1; id <= 3; ++id) {
            b.manager.Reply(id, Bytes(64, 0));
        }
        EXPECT_EQ(b.log.events, (std::vector<std::pair<int, int>>{{EEPROMEvent::TransferError, 3}}));
    }
}

TEST(EEPROMSupervisor, Flags) {
    struct Case {
        int event;
        bool busy;
        bool failed;
    };
    // A new supervisor is Busy and not Failed. TransferError clears Busy and sets Failed, the two
    // done events only clear Busy, and 3 and -1 change neither flag.
    for (const Case& c : std::vector<Case>{{EEPROMEvent::TransferError, false, true},
                                           {EEPROMEvent::ReadDone, false, false},
                                           {EEPROMEvent::WriteDone, false, false},
                                           {3, true, false},
                                           {-1, true, false}}) {
        EEPROMSupervisor supervisor;
        EXPECT_TRUE(supervisor.Busy);
        EXPECT_FALSE(supervisor.Failed);
        supervisor.OnEvent(nullptr, c.event, 1);
        EXPECT_EQ(supervisor.Busy, c.busy) << c.event;
        EXPECT_EQ(supervisor.Failed, c.failed) << c.event;
    }
    EEPROMSupervisor supervisor;
    supervisor.Failed = true;
    // A done event never resets Failed.
    supervisor.OnEvent(nullptr, EEPROMEvent::ReadDone, 1);
    EXPECT_TRUE(supervisor.Failed);  // unchanged
    // Not busy, so even a zero-length wait reports done. After Arm, a wait with no event in it
    // returns false once its bound passes.
    EXPECT_TRUE(supervisor.WaitUntilDone(std::chrono::milliseconds(0)));
    supervisor.Arm();
    EXPECT_FALSE(supervisor.WaitUntilDone(std::chrono::milliseconds(1)));
}

// No event ever comes (a connection that closed under the operation): the
// table code still returns, after its wait bound, with a failure.
TEST(SynthEEPROM, WaitsAreBounded) {
    RecordingManager manager;
    QELSystem system(&manager, "port");
    system.Synthesiser() =
        QELSynthesiser("Ulix3", "Ulix3 Synthesiser", SynthCaps{}, FirmwareVersion{}, SynthEEPROMTable{}, nullptr);
    // The reply returned to the send-and-wait request is built here by decoding a device frame
    // byte by byte into the manager.
    for (std::uint8_t b : QelTest::DeviceFrame(0x05, 0x47, 0, {0x0F, 0xC5})) {
        manager.wait_reply.Decode(b);
    }
    // A non-empty table is installed so the test can show that neither a failed read nor a failed
    // write replaces it.
    SynthEEPROMTable table;
    table.Valid = true;
    table.Count = 1;
    table.Entries[0].Type = 3;
    system.Synthesiser() = QELSynthesiser("Ulix3", "Ulix3 Synthesiser", SynthCaps{}, FirmwareVersion{}, table, nullptr);

    const auto bound = std::chrono::milliseconds(50);
    SynthEEPROMReader reader(system, bound);
    // No queued request is ever answered, so Read gives up at the 50 ms bound and returns an empty
    // table. It has first sent one waited request, HDR 0x87 with LEN 2, and then the eight reads.
    EXPECT_EQ(reader.Read(), SynthEEPROMTable{});
    EXPECT_EQ(manager.sent.size(), 8U);
    EXPECT_EQ(manager.sent_and_waited.size(), 1U);
    EXPECT_EQ(manager.sent_and_waited[0].HDR, 0x87);
    EXPECT_EQ(manager.sent_and_waited[0].LEN, 2);

    SynthEEPROMWriter writer(system, SynthEEPROMTable{}, bound);
    // The write queues one more request and fails at its bound. The installed table is left as it
    // was.
    EXPECT_FALSE(writer.Write());
    EXPECT_EQ(manager.sent.size(), 9U);  // the eight-byte header
    EXPECT_EQ(system.Synthesiser().EEPROMTable(), table);

    // ClearEntry(0) reports success while the stored table stays unchanged.
    EXPECT_TRUE(reader.ClearEntry(0));  // cleared, although the write never ended
    EXPECT_EQ(system.Synthesiser().EEPROMTable(), table);
}

// A magic-number reply that fails its check sum is no magic number: nothing
// is read, and nothing is written under it.
TEST(SynthEEPROM, CorruptedMagicNumberReplyIsRefused) {
    RecordingManager manager;
    QELSystem system(&manager, "port");
    SynthEEPROMTable table;
    table.Valid = true;
    table.Count = 1;
    table.Entries[0].Type = 3;
    system.Synthesiser() = QELSynthesiser("Ulix3", "Ulix3 Synthesiser", SynthCaps{}, FirmwareVersion{}, table, nullptr);
    Bytes frame = QelTest::DeviceFrame(0x05, 0x47, 0, {0x0F, 0xC5});
    // Flipping every bit of the last byte breaks the frame's check, which HasCrcError confirms
    // below.
    frame.back() ^= 0xFF;
    for (std::uint8_t b : frame) {
        manager.wait_reply.Decode(b);
    }
    ASSERT_TRUE(manager.wait_reply.HasCrcError());

    const auto bound = std::chrono::milliseconds(50);
    SynthEEPROMReader reader(system, bound);
    EXPECT_EQ(reader.Read(), SynthEEPROMTable{});
    SynthEEPROMWriter writer(system, SynthEEPROMTable{}, bound);
    EXPECT_FALSE(writer.Write());
    // Read and Write each stop after their waited request, so two are sent and nothing is queued.
    EXPECT_EQ(manager.sent_and_waited.size(), 2U);
    EXPECT_TRUE(manager.sent.empty());
    EXPECT_EQ(system.Synthesiser().EEPROMTable(), table);
}

TEST(SynthEEPROM, ClearEntryRefusesWhatCannotBeCleared) {
    RecordingManager manager;
    QELSystem system(&manager, "port");
    // A default synthesiser holds no valid table, so no entry can be cleared.
    SynthEEPROMReader invalid(system);
    EXPECT_FALSE(invalid.ClearEntry(0));

    SynthEEPROMTable table;
    table.Valid = true;
    table.Count = 2;
    table.Entries[1].Type = 3;
    system.Synthesiser() = QELSynthesiser("Ulix3", "Ulix3 Synthesiser", SynthCaps{}, FirmwareVersion{}, table, nullptr);
    SynthEEPROMReader reader(system);
    // -1 and 33 are outside the entry range. Entry 0 keeps its default type, and 2 equals the
    // count. None of them sends anything.
    for (int index : {-1, 33, 0, 2}) {
        EXPECT_FALSE(reader.ClearEntry(index)) << index;
    }
    EXPECT_TRUE(manager.sent.empty());
    EXPECT_TRUE(manager.sent_and_waited.empty());
}

}  // namespace
