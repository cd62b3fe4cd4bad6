// CM_Common: the transport-independent engine beneath every connection manager.
//
// It owns the send queue, the message list (MessageList), the parser that
// cuts received bytes into DeviceReports and matches them to messages, the
// response and retention timeouts, the blocking send, the message events
// (EventDelivery), the traffic log and every thread a connection runs. A
// transport derives from it, passes its name and timings and what carries
// its memory transfers (SetMemoryTransfer), and supplies Discover and
// Connect: it opens its device and hands the engine an ITransportLink
// (StartConnection), through which the engine's threads write, read, wake
// and finally close.
//
// A connection is lost when its link reports the device Gone, from any read
// or write: every message awaiting an answer ends CANCELLED, every waiter
// returns at once, IsOpen turns false and ConnectionLost (-1) is raised once,
// on the thread that noticed. The threads end by themselves; the next
// Disconnect (or the transport's next Connect or Discover, through
// ReadyToOpen, or the destructor) joins them and closes the link, so a lost
// connection never stands in the way of the next one.
//
// Threads: callers (Send, SendBatch, SendAndWait, Await, Response, StatusOf
// and LostAnswers from any thread;
// Connect, Disconnect and Discover from one controlling thread), and while
// open the sender, the receiver, the parser, the transfer worker and the
// link's interrupt reader, all started and joined here.
// Locks (all private): queue_mutex_ guards send_queue_ and is held for
// moments only, so Send never waits for a write; list_mutex_ guards list_,
// early_answers_ and every field of every listed Message; receive_mutex_
// guards received_bytes_ and parse_wake_. No two are ever held together.
// Events are delivered with no lock held, so handlers may call Send and
// Response (but not SendAndWait, nor Disconnect). Failures show as message
// statuses, events and log lines; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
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
#include "messaging/EventDelivery.h"
#include "messaging/IConnectionManager.h"
#include "messaging/IMemoryTransfer.h"
#include "messaging/IOReport.h"
#include "messaging/ITransportLink.h"
#include "messaging/Message.h"
#include "messaging/MessageList.h"
#include "messaging/ReportWriter.h"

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
    // disconnects); as a last resort the engine's threads are stopped here.
    ~CM_Common() override;

    // Unless the connection was lost: the closing report, then a wait for
    // the outstanding answers (every disconnect poll). Then every thread is
    // joined and the link closes the device. Nothing happens while no
    // connection has threads to join. A transport's destructor calls it.
    void Disconnect() final;

    int Send(const HostReport& report) final;
    DeviceReport SendAndWait(const HostReport& report) final;
    DeviceReport Response(int id) final;
    bool SendBatch(std::span<const HostReport> reports) final;
    std::optional<DeviceReport> Await(int id, std::chrono::milliseconds bound) final;
    std::uint64_t LostAnswers() const final { return lost_answers_.load(); }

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

    // The report the engine sends first on Disconnect: type 0x19, write,
    // ADDR 0, four zero payload bytes, LEN 4.
    static HostReport ClosingReport();

    // The identity step the probe of Discover runs on every unit it reaches;
    // set by whoever creates the manager (the connection list), before any
    // Discover. Without one, discovery lists nothing.
    void SetIdentityQuery(IdentifySystem identify) { identify_ = std::move(identify); }

protected:
    // The first step of a transport's Connect and Discover (controlling
    // thread): false while a connection is open; otherwise true, once the
    // threads of a connection that was lost are joined and its link closed.
    bool ReadyToOpen();

    // What carries this manager's memory transfers; set once by the
    // transport's constructor, and it outlives every thread of the manager.
    // While a connection is open its TransferWorker runs on a thread of the
    // connection.
    void SetMemoryTransfer(IMemoryTransfer& transfer) { memory_transfer_ = &transfer; }

    // The one call of a transport's Connect (or of its probe's open), once
    // it has opened its device: empties the queues and the list, sets
    // the open flag and starts, in this order, the sender, the receiver, the
    // parser, the memory-transfer worker ("TransferWorker", when a memory
    // transfer was set) and the thread of the link's interrupt channel (when
    // its traits name one), all moving bytes through `link`. Disconnect joins
    // them in the same order and then closes the link; `link` must outlive
    // the connection.
    void StartConnection(ITransportLink& link);

    // Delivers one event (one-integer form) to its handlers with this manager
    // as sender, on the calling thread. Call with no lock held.
    void RaiseEvent(int event, int param) { events_.Raise(event, param); }
    Logger& Log() { return logger_; }
    // The identity step for Discover's probe; empty when none was set.
    const IdentifySystem& IdentityQuery() const { return identify_; }

private:
    // Thread bodies; each runs while open_ is true and tests it at least
    // every 100 ms (the receiver and the interrupt reader at their link's period).
    void SenderThread();
    void ReceiverThread();
    void ParserThread();
    void InterruptThread();

    // Stream bytes in arrival order; wakes the parser.
    void AppendReceivedBytes(std::span<const std::uint8_t> bytes);
    // An unsolicited report: an INTERRUPT message holding the bytes is listed
    // and the parser woken.
    void AddInterruptMessage(std::span<const std::uint8_t> bytes);
    // The answer a pairing link read for message `id`: appended to that
    // message, kept until the sender lists it when it is not listed yet, or
    // dropped when it has already ended.
    void DeliverToMessage(int id, std::span<const std::uint8_t> bytes);
    // Makes the parser run a pass soon (used after listing bytes on a message).
    void WakeParser();

    // Settles one message the writer is done with: its status by `outcome`,
    // MarkSent, listing, and its events queued in `events`. Every message the
    // sender takes from the queue passes through here exactly once.
    void Settle(const MessagePtr& message, ReportWriter::Outcome outcome, std::vector<PendingEvent>& events);

    // Empties the queues and the list, sets open_ and starts the sender,
    // receiver and parser threads.
    void StartThreads();
    // Starts one more thread of this connection after the three above; it
    // runs `body` (which returns once open_ is false) and is joined after
    // them, in start order. `wake`, when given, is called once open_ has
    // cleared, to end the worker's wait at once.
    void StartWorker(const char* name, std::function<void()> body, std::function<void()> wake = {});
    // Disconnect steps before the joins: sends ClosingReport, waits until the
    // send queue is empty, then looks every `poll` until no listed message is
    // SENT or RX_PARTIAL. Bounded: the queue must make progress within
    // send timeout + 1 s, and answers end by the response timeout; a
    // connection lost meanwhile ends it at once.
    void DrainForDisconnect(std::chrono::milliseconds poll);
    // Clears open_, wakes every waiter (the link's too) and joins the
    // threads. Never call from one of them (an event handler).
    void StopThreads();
    // Joins the threads of a connection whose open_ is already false.
    void JoinThreads();
    bool HasThreads() const;
    // The link said the device is gone (any connection thread): see the
    // header comment. Joins nothing; raises ConnectionLost once.
    void LoseConnection();
    // Ends every listed message that awaits an answer as CANCELLED; the
    // list mutex must not be held.
    void CancelAwaited();
    // Notifies every engine condition after open_ changed.
    void WakeWaiters();
    // Traffic log of one message ("H->D: ..." and "D->H: ..." at trace).
    // Call with list_mutex_ held, or before the message is listed.
    void WriteTrafficLog(const Message& message);
    std::thread Guarded(const char* name, std::function<void()> body);
    // Queues the messages for the sender, in order, under one lock; false
    // (nothing queued) when not open.
    bool Enqueue(std::span<const MessagePtr> messages);

    void TimeoutSweep(std::vector<PendingEvent>& events);
    void DecodeSweep(std::deque<std::uint8_t>& pass, std::vector<PendingEvent>& events);
    void FinishMessage(Message& message, std::vector<PendingEvent>& events);

    const std::string ident_;
    const std::int64_t send_timeout_ms_;
    const std::int64_t response_timeout_ms_;
    const std::int64_t retention_ms_;
    const std::chrono::milliseconds disconnect_poll_;

    // Open flag: read by every thread without a lock, written by the
    // controlling thread and cleared by a lost connection.
    std::atomic<bool> open_{false};
    // Set once a connection is lost, so that ConnectionLost is raised once;
    // cleared by StartThreads.
    std::atomic<bool> lost_{false};

    std::mutex queue_mutex_;             // held for moments only
    std::condition_variable send_cv_;    // wakes the sender; signals a drained queue
    std::deque<MessagePtr> send_queue_;  // guarded by queue_mutex_; a message leaves it once listed

    std::mutex receive_mutex_;
    std::condition_variable receive_cv_;       // wakes the parser
    std::deque<std::uint8_t> received_bytes_;  // guarded by receive_mutex_
    bool parse_wake_ = false;                  // guarded by receive_mutex_

    std::mutex list_mutex_;
    std::condition_variable list_cv_;  // a listed message ended (DrainForDisconnect)
    std::condition_variable done_cv_;  // an awaited message ended, or the manager closed (SendAndWait)
    MessageList list_;                 // guarded by list_mutex_
    // Answers a pairing link read before the sender listed their messages,
    // by message id. Guarded by list_mutex_.
    std::unordered_map<int, std::vector<std::uint8_t>> early_answers_;

    Logger logger_;
    Logger traffic_logger_;
    EventDelivery events_;
    IdentifySystem identify_;                     // controlling thread
    IMemoryTransfer* memory_transfer_ = nullptr;  // set before any thread runs, then only read
    // The open connection's link: written by StartConnection before the
    // threads start, read by them and by Disconnect.
    ITransportLink* link_ = nullptr;
    ReportWriter writer_;  // the sender's; Start before the threads

    // Messages accepted by Send and not yet listed. While there are any,
    // bytes no listed message took are kept for the next parser pass: a
    // quick device can answer before the sender has listed the request it
    // answers.
    std::atomic<std::int64_t> unlisted_{0};
    // The parser may be keeping such bytes; listing then wakes it.
    std::atomic<bool> parser_holding_{false};

    // Incremented by every StartThreads, so SendAndWait notices a reconnect
    // that dropped its message.
    std::atomic<std::uint64_t> session_{0};
    // Messages of this connection that timed out awaiting their answer;
    // written by the parser, cleared by StartThreads.
    std::atomic<std::uint64_t> lost_answers_{0};

    struct Worker {
        std::thread thread;
        std::function<void()> wake;
    };
    std::thread sender_;
    std::thread receiver_;
    std::thread parser_;
    std::vector<Worker> workers_;  // controlling thread
};

}  // namespace Qel
