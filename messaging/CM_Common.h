// CM_Common: the transport-independent engine beneath every connection manager.
//
// It owns the send queue, the message list, the parser that cuts received
// bytes into DeviceReports and matches them to messages in list order, the
// response and retention timeouts, the blocking send, the message events, the
// traffic log and every thread a connection runs, with their bodies. A
// transport derives from it, passes its name, its timings and what carries
// its memory transfers (SetMemoryTransfer), supplies Discover and Connect,
// and is otherwise a byte mover: its Connect opens the device and hands the
// engine an ITransportLink (StartConnection), through which the engine's
// threads write, wait for what arrives, wake and finally close.
//
// Threads: callers (Send, SendAndWait, Response from any thread; Connect,
// Disconnect and Discover from one controlling thread), and while open the
// sender, the receiver, the parser, the transfer worker and the link's
// interrupt reader, all started and joined here.
// Locks (all private): queue_mutex_ guards send_queue_ and is held for
// moments only, so Send never waits for a write; send_mutex_ is held by the
// sender for a whole batch, writes included; list_mutex_ guards the message
// list (the open messages and the compact records of finished ones) and
// every field of every listed Message; receive_mutex_ guards received_bytes_
// and parse_wake_. Order: send_mutex_, then queue_mutex_ or list_mutex_
// (never both); receive_mutex_ is never held together with list_mutex_.
// Events are delivered with no lock held, so handlers may call Send and
// Response (but not SendAndWait, nor Disconnect). Subscribe and Unsubscribe
// follow the contract of IConnectionManager.h. Failures show as message
// statuses, events and log lines; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/trivial.hpp>

#include "messaging/EngineTimings.h"
#include "messaging/IConnectionManager.h"
#include "messaging/IEventHandler.h"
#include "messaging/IMemoryTransfer.h"
#include "messaging/IOReport.h"
#include "messaging/ITransportLink.h"
#include "messaging/Message.h"
#include "messaging/TransferWorker.h"

namespace Qel {

class CM_Common : public IConnectionManager {
public:
    using Logger = boost::log::sources::severity_logger_mt<boost::log::trivial::severity_level>;
    using MessagePtr = std::shared_ptr<Message>;

    // `ident` is what Ident answers ("CM_ETH" and the like). Of the timings
    // only the engine's part is kept: transports pass their fixed values;
    // tests short ones.
    CM_Common(std::string ident, const EngineTimings& timings);
    CM_Common(const CM_Common&) = delete;
    CM_Common& operator=(const CM_Common&) = delete;
    // The owning transport must have joined every thread (its destructor
    // disconnects); as a last resort the three engine threads are stopped here.
    ~CM_Common() override;

    // Unless the connection was lost: the closing report, then a wait for
    // the outstanding answers (DrainForDisconnect, every disconnect poll).
    // Then every thread is joined and the link closes the device
    // (ITransportLink::Close). Nothing happens while no connection has
    // threads to join. A transport's destructor calls it.
    void Disconnect() final;

    int Send(const HostReport& report) final;
    DeviceReport SendAndWait(const HostReport& report) final;
    DeviceReport Response(int id) final;

    const std::string& Ident() const final { return ident_; }

    // Forwarded to the transport's IMemoryTransfer; without one, raise
    // NotSupported (-1) and answer false.
    bool TransferToDevice(TransferData& data, std::uint32_t start_address, int arg2,
                          const std::uint8_t* identifier) final;
    bool TransferFromDevice(TransferData& data, int arg1, int arg2, int arg3, const std::uint8_t* identifier) final;
    // Not offered by the engine: raise NotSupported (-1), answer -1.
    int TransferSupport() override;

    const std::atomic<bool>& IsOpen() const final { return open_; }
    bool Subscribe(int event, IEventHandler* handler) final;
    void Unsubscribe(int event, IEventHandler* handler) final;

    // Status of message `id` while it is in the list; empty when it is not.
    std::optional<MessageStatus> StatusOf(int id);
    // Number of messages in the list.
    std::size_t MessageCount();

    // The report a transport sends first on Disconnect: type 0x19, write,
    // ADDR 0, four zero payload bytes, LEN 4.
    static HostReport ClosingReport();
    // The name a transport's discovery connects through while it probes a
    // unit whose own name it has yet to read; no serial number takes it.
    static constexpr const char* kProbeKey = "QelP9999";

    // The identity step the probe of Discover runs on every unit it reaches;
    // set by whoever creates the manager (the connection list), before any
    // Discover. Without one, discovery lists nothing.
    void SetIdentityQuery(IdentifySystem identify) { identify_ = std::move(identify); }

protected:
    // What carries this manager's memory transfers; set once by the
    // transport's constructor, and it outlives every thread of the manager.
    // While a connection is open its TransferWorker runs on a thread of the
    // connection.
    void SetMemoryTransfer(IMemoryTransfer& transfer) { memory_transfer_ = &transfer; }

    // --- Lifecycle (controlling thread) ------------------------------------
    // The one call of a transport's Connect, once it has opened its device:
    // empties the queues and the list, sets open_ and starts, in this order,
    // the sender, the receiver and the parser, the memory-transfer worker
    // ("TransferWorker", when a memory transfer was set) and the thread of
    // the link's interrupt channel (when it has one), all moving bytes
    // through `link`. Disconnect joins them in the same order and then
    // closes the link; `link` must outlive the connection.
    void StartConnection(ITransportLink& link);

    // Where bytes a transport receives outside the receiver thread go (the
    // link gets the same sink in Receive and ReceiveInterrupt).
    ITransportSink& Sink() { return sink_; }
    // True while received bytes wait for the parser to take them.
    bool ReceivedBytesPending();
    // Returns once the sender is between batches: every message it took so
    // far is listed. For tests that answer inside a write.
    void AwaitSenderBatch();

    // The unit's serial number (report 0x13, 16 bytes) read over the open
    // connection, for transports whose discovery names a unit by it; empty
    // when the unit gave no complete answer.
    std::optional<std::string> ReadSerialNumber();

    // --- Events and logs ---------------------------------------------------
    // Delivers one event (one-integer form) to its handlers with this manager
    // as sender, on the calling thread. Call with no lock held.
    void RaiseEvent(int event, int param);
    Logger& Log() { return logger_; }
    // The identity step for Discover's probe; empty when none was set.
    const IdentifySystem& IdentityQuery() const { return identify_; }

    // Open flag: read by every thread without a lock, written by the
    // controlling thread (StartConnection, Disconnect), and cleared by a
    // link whose line is lost (ITransportSink::LineLost).
    std::atomic<bool> open_{false};

private:
    // The engine's side of ITransportSink, handed to the link.
    class EngineSink final : public ITransportSink {
    public:
        explicit EngineSink(CM_Common& engine) : engine_(engine) {}
        void StreamBytes(std::span<const std::uint8_t> bytes) override { engine_.AppendReceivedBytes(bytes); }
        bool MessageBytes(int id, std::span<const std::uint8_t> bytes) override {
            return engine_.DeliverToMessage(id, bytes);
        }
        void Interrupt(std::span<const std::uint8_t> bytes) override { engine_.AddInterruptMessage(bytes); }
        void LineLost() override { engine_.LineLost(); }

    private:
        CM_Common& engine_;
    };
    struct PendingEvent {
        int event;
        int param1;
        int param2;
        enum class Form { One, Two, Data } form;
        std::vector<std::uint8_t> data;
    };
    struct Worker {
        std::thread thread;
        std::function<void()> wake;
    };
    // A listed message that will not change any more, kept for Response and
    // StatusOf until its retention time has passed: 16 bytes where the
    // Message was over a kilobyte, because an upgrade leaves one per block
    // for the whole retention time. A payload, which most answers during an
    // upgrade lack, is kept beside it in finished_payloads_.
    struct FinishedMessage {
        std::int32_t id;
        // When it was sent, in retention ticks (RetentionClock) since the
        // connection opened, modulo 2^16: records leave long before it wraps.
        std::uint16_t sent_tick;
        std::uint16_t len;
        std::uint16_t addr;
        std::uint8_t report_id;
        std::uint8_t hdr;
        std::uint8_t context;
        std::uint8_t status;  // MessageStatus
        std::uint8_t result;  // DecodeResult
        std::uint8_t decode_state;
    };
    static_assert(sizeof(FinishedMessage) == 16);
    // The coarse clock of the finished records: a 64th of the retention time
    // per tick, so a record leaves at most two ticks (about 3 %) after its
    // retention time has passed, and never before.
    struct RetentionClock {
        explicit RetentionClock(std::int64_t retention_ms);
        std::uint16_t TickOf(std::int64_t ns_since_open) const;
        // Whether a record sent at `sent` has outlived the retention time at `now`.
        bool Expired(std::uint16_t sent, std::uint16_t now) const;
        std::int64_t tick_ns;
        std::uint16_t retention_ticks;  // the retention time, rounded up to whole ticks
    };
    using OpenList = std::list<MessagePtr>;

    // Thread bodies; each runs while open_ is true and tests it at least
    // every 100 ms (the receiver at its link's period).
    void SenderThread();
    void ReceiverThread();
    void ParserThread();
    void InterruptThread();

    // Stream bytes in arrival order; wakes the parser.
    void AppendReceivedBytes(std::span<const std::uint8_t> bytes);
    // An unsolicited report: an INTERRUPT message holding the bytes is listed
    // and the parser woken.
    void AddInterruptMessage(std::span<const std::uint8_t> bytes);
    // Bytes for message `id` alone (ITransportSink::MessageBytes).
    bool DeliverToMessage(int id, std::span<const std::uint8_t> bytes);
    // Makes the parser run a pass soon (used after listing bytes on a message).
    void WakeParser();

    // Empties the queues and the list, sets open_ and starts the sender,
    // receiver and parser threads.
    void StartThreads();
    // Starts one more thread of this connection after the three above; it
    // runs `body` (which returns once open_ is false) and is joined by
    // StopThreads after them, in start order. `wake`, when given, is called
    // once open_ has cleared, to end the worker's wait at once.
    void StartWorker(const char* name, std::function<void()> body, std::function<void()> wake = {});
    // Disconnect steps before the joins: sends ClosingReport, waits until the
    // send queue is empty, then looks every `poll` until no listed message is
    // SENT or RX_PARTIAL. Bounded: the queue must make progress within
    // send timeout + 1 s, and answers end by the response timeout.
    void DrainForDisconnect(std::chrono::milliseconds poll);
    // Clears open_, wakes every waiter (the link's too) and joins the engine
    // threads, then the workers. Never call from one of them (an event
    // handler).
    void StopThreads();
    // From the link's receiver (or interrupt) thread, for a line gone for
    // good: clears open_ and wakes the engine's waiters, the link's and the
    // transfer worker's, so SendAndWait, the sender, the parser and a
    // Disconnect in progress return at once instead of running into their
    // timeouts. Joins nothing: the threads are joined by the controlling
    // thread's next StopThreads (its Disconnect or Connect).
    void LineLost();
    // Traffic log of one message ("H->D: ..." and "D->H: ..." at trace).
    // Call with list_mutex_ held, or before the message is listed.
    void WriteTrafficLog(const Message& message);

    // The end of every send attempt: SENT if the status is still UNSENT,
    // MarkSent, append to the message list, wake waiters. Every message the
    // sender takes from the queue passes through here exactly once, with
    // send_mutex_ held (it takes list_mutex_ briefly).
    void FinishSending(const MessagePtr& message);
    std::thread Guarded(const char* name, std::function<void()> body);
    // Notifies every engine condition after open_ changed.
    void WakeWaiters();
    // Queues the message for the sender; its id, or -1 when not open.
    int Enqueue(MessagePtr message);

    std::mutex send_mutex_;              // held by the sender for a whole batch
    std::mutex queue_mutex_;             // held for moments only
    std::condition_variable send_cv_;    // wakes the sender; signals a drained queue (with queue_mutex_)
    std::deque<MessagePtr> send_queue_;  // guarded by queue_mutex_; a message leaves it once listed

    std::mutex receive_mutex_;
    std::condition_variable receive_cv_;       // wakes the parser
    std::deque<std::uint8_t> received_bytes_;  // guarded by receive_mutex_
    bool parse_wake_ = false;                  // guarded by receive_mutex_

    std::mutex list_mutex_;
    std::condition_variable list_cv_;  // a listed message ended (DrainForDisconnect)
    std::condition_variable done_cv_;  // an awaited message ended, or the manager closed (SendAndWait)
    // Listed messages that may still change (SENT, RX_PARTIAL, INTERRUPT), in
    // send order: the parser's sweeps walk only these. Guarded by list_mutex_.
    OpenList open_messages_;
    // Records of the listed messages that ended, ordered by id (ids grow in
    // send order, so records are nearly always appended); looked up by
    // binary search. Guarded by list_mutex_.
    std::deque<FinishedMessage> finished_;
    std::unordered_map<int, std::vector<std::uint8_t>> finished_payloads_;  // guarded by list_mutex_
    std::int64_t opened_ns_ = 0;  // when the connection opened; written before the threads start

    MessageEventTrigger events_;  // lists guarded by handlers_mutex_; use RaiseEvent
    Logger logger_;
    Logger traffic_logger_;
    IdentifySystem identify_;  // controlling thread
    const std::string ident_;
    IMemoryTransfer* memory_transfer_ = nullptr;  // set before any thread runs, then only read
    // The open connection's link: written by StartConnection before the
    // threads start, read by them and by Disconnect.
    ITransportLink* link_ = nullptr;
    EngineSink sink_{*this};

    // Lookups with list_mutex_ held; null when not there.
    Message* FindOpen(int id);
    const FinishedMessage* FindFinished(int id) const;
    // Moves a message whose status is final to the finished records and
    // drops it from the open list; returns the next open message. Call with
    // list_mutex_ held. `awaited_ended` is set when a SendAndWait waits for it.
    OpenList::iterator Finish(OpenList::iterator it, bool& awaited_ended);
    void Archive(Message& message, bool& awaited_ended);
    DeviceReport ResponseOf(const FinishedMessage& record) const;
    void Deliver(std::vector<PendingEvent>& events);
    void EnterDelivery();
    void LeaveDelivery();
    std::vector<IEventHandler*> HandlersOf(int event);
    void TimeoutSweep(std::vector<PendingEvent>& events);
    void DecodeSweep(std::deque<std::uint8_t>& pass, std::vector<PendingEvent>& events);
    void FinishMessage(Message& message, std::vector<PendingEvent>& events);

    std::mutex handlers_mutex_;  // guards events_'s lists and delivering_
    std::condition_variable handlers_cv_;
    std::vector<std::thread::id> delivering_;  // one entry per delivery in progress

    const std::int64_t send_timeout_ms_;
    const std::int64_t response_timeout_ms_;
    const std::int64_t retention_ms_;
    const std::chrono::milliseconds disconnect_poll_;
    const RetentionClock retention_clock_;

    // Messages accepted by Send and not yet listed by FinishSending. While
    // there are any, bytes no listed message took are kept for the next
    // parser pass: a quick device can answer before the sender has listed
    // the request it answers.
    std::atomic<std::int64_t> unlisted_{0};
    // The parser may be keeping such bytes; FinishSending then wakes it.
    std::atomic<bool> parser_holding_{false};

    // Incremented by every StartThreads, so SendAndWait notices a reconnect
    // that dropped its message.
    std::atomic<std::uint64_t> session_{0};

    std::thread sender_;
    std::thread receiver_;
    std::thread parser_;
    std::vector<Worker> workers_;  // controlling thread
};

}  // namespace Qel
