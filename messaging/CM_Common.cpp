#include "messaging/CM_Common.h"

#include <algorithm>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/sources/record_ostream.hpp>

#include <exception>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>

namespace Qel {

namespace {

using boost::log::trivial::severity_level;
using Clock = std::chrono::steady_clock;
using WriteOutcome = ITransportLink::WriteOutcome;

constexpr auto kWorkerSlice = std::chrono::milliseconds(100);  // open flag tested at least this often

bool AwaitingResponse(MessageStatus s) {
    return s == MessageStatus::SENT || s == MessageStatus::RX_PARTIAL;
}

// Statuses after which SendAndWait gives up on a response that is not complete.
bool EndsWait(MessageStatus s) {
    switch (s) {
        case MessageStatus::SEND_ERROR:
        case MessageStatus::TIMEOUT_ON_SEND:
        case MessageStatus::CANCELLED:
        case MessageStatus::TIMEOUT_ON_RXCV:
        case MessageStatus::RX_ERROR_INVALID:
        case MessageStatus::INTERRUPT:
        case MessageStatus::PROCESSED_INTERRUPT:
            return true;
        default:
            return false;
    }
}

std::string StatusText(const Message& m) {
    return std::string(m.StatusName());
}

}  // namespace

CM_Common::RetentionClock::RetentionClock(std::int64_t retention_ms)
    : tick_ns(std::max<std::int64_t>(retention_ms * 1'000'000 / 64, 1'000'000)),
      retention_ticks(static_cast<std::uint16_t>(
          std::min<std::int64_t>((std::max<std::int64_t>(retention_ms, 0) * 1'000'000 + tick_ns - 1) / tick_ns, 0x3FFF))) {}

std::uint16_t CM_Common::RetentionClock::TickOf(std::int64_t ns_since_open) const {
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(ns_since_open, 0) / tick_ns));
}

bool CM_Common::RetentionClock::Expired(std::uint16_t sent, std::uint16_t now) const {
    // Ticks are whole: `now - sent` ticks apart means more than
    // (now - sent - 1) ticks of time have passed.
    return static_cast<std::uint16_t>(now - sent) > retention_ticks;
}

CM_Common::CM_Common(std::string ident, const EngineTimings& timings)
    : ident_(std::move(ident)),
      send_timeout_ms_(timings.send_timeout_ms),
      response_timeout_ms_(timings.response_timeout_ms),
      retention_ms_(timings.retention_ms),
      disconnect_poll_(timings.disconnect_poll),
      retention_clock_(timings.retention_ms) {
    traffic_logger_.add_attribute("Channel", boost::log::attributes::constant<std::string>("Traffic"));
}

CM_Common::~CM_Common() {
    const bool running =
        sender_.joinable() || receiver_.joinable() || parser_.joinable() ||
        std::any_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.thread.joinable(); });
    if (running) {
        StopThreads();
    }
}

// --- Public operations ------------------------------------------------------

int CM_Common::Send(const HostReport& report) {
    if (!open_) {
        return -1;
    }
    return Enqueue(std::make_shared<Message>(report));
}

int CM_Common::Enqueue(MessagePtr message) {
    const int id = message->Id();
    ++unlisted_;
    bool was_empty = false;
    {
        std::lock_guard lock(queue_mutex_);
        was_empty = send_queue_.empty();
        send_queue_.push_back(std::move(message));
    }
    // The sender waits only for an empty queue to fill; it takes whatever
    // else was queued meanwhile in the same batch, so later messages need
    // not wake it again.
    if (was_empty) {
        send_cv_.notify_all();
    }
    return id;
}

Message* CM_Common::FindOpen(int id) {
    for (const MessagePtr& m : open_messages_) {
        if (m->Id() == id) {
            return m.get();
        }
    }
    return nullptr;
}

const CM_Common::FinishedMessage* CM_Common::FindFinished(int id) const {
    const auto it = std::lower_bound(finished_.begin(), finished_.end(), id,
                                     [](const FinishedMessage& f, int wanted) { return f.id < wanted; });
    return it != finished_.end() && it->id == id ? &*it : nullptr;
}

DeviceReport CM_Common::SendAndWait(const HostReport& report) {
    const std::uint64_t session = session_.load();
    if (!open_) {
        return DeviceReport{};
    }
    // The caller holds the message itself: no search, and the parser wakes
    // this caller only when this message ends.
    auto message = std::make_shared<Message>(report);
    message->SetAwaited();
    Enqueue(message);
    const Message& m = *message;
    std::unique_lock lock(list_mutex_);
    for (;;) {
        if (m.Listed()) {
            // Once closed nothing will move the message on any more.
            if (m.Response().IsComplete() || EndsWait(m.Status()) || !open_) {
                return m.Response();
            }
        } else if (!open_ || session_.load() != session) {
            // Closed, or reopened, while the message was still queued: it will
            // never be listed.
            return DeviceReport{};
        }
        done_cv_.wait_for(lock, kWorkerSlice);
    }
}

DeviceReport CM_Common::Response(int id) {
    std::lock_guard lock(list_mutex_);
    if (const Message* m = FindOpen(id)) {
        return m->Response();
    }
    const FinishedMessage* f = FindFinished(id);
    return f != nullptr ? ResponseOf(*f) : DeviceReport{};
}

bool CM_Common::TransferToDevice(TransferData& data, std::uint32_t start_address, int arg2,
                                 const std::uint8_t* identifier) {
    if (memory_transfer_ == nullptr) {
        RaiseEvent(MessageEvent::NotSupported, -1);
        return false;
    }
    return memory_transfer_->ToDevice(data, start_address, arg2, identifier);
}

bool CM_Common::TransferFromDevice(TransferData& data, int arg1, int arg2, int arg3, const std::uint8_t* identifier) {
    if (memory_transfer_ == nullptr) {
        RaiseEvent(MessageEvent::NotSupported, -1);
        return false;
    }
    return memory_transfer_->FromDevice(data, arg1, arg2, arg3, identifier);
}

int CM_Common::TransferSupport() {
    RaiseEvent(MessageEvent::NotSupported, -1);
    return -1;
}

bool CM_Common::Subscribe(int event, IEventHandler* handler) {
    std::lock_guard lock(handlers_mutex_);
    return events_.Subscribe(event, handler);
}

void CM_Common::Unsubscribe(int event, IEventHandler* handler) {
    std::unique_lock lock(handlers_mutex_);
    events_.Unsubscribe(event, handler);
    // A delivery on another thread may still hold the handler in its
    // snapshot; the caller is free to destroy it once we return. A handler
    // that unsubscribes during its own delivery does not wait for itself.
    const auto self = std::this_thread::get_id();
    const bool ended = handlers_cv_.wait_for(lock, std::chrono::seconds(5), [&] {
        return std::all_of(delivering_.begin(), delivering_.end(), [&](std::thread::id t) { return t == self; });
    });
    if (!ended) {
        BOOST_LOG_SEV(logger_, severity_level::error) << "Unsubscribe: an event handler is still running";
    }
}

std::optional<MessageStatus> CM_Common::StatusOf(int id) {
    std::lock_guard lock(list_mutex_);
    if (const Message* m = FindOpen(id)) {
        return m->Status();
    }
    const FinishedMessage* f = FindFinished(id);
    return f != nullptr ? std::optional<MessageStatus>(static_cast<MessageStatus>(f->status)) : std::nullopt;
}

std::size_t CM_Common::MessageCount() {
    std::lock_guard lock(list_mutex_);
    return open_messages_.size() + finished_.size();
}

HostReport CM_Common::ClosingReport() {
    HostReport report(0x19, HostReport::Write, 0);
    report.SetPayloadDwords({0U});
    return report;
}

std::optional<std::string> CM_Common::ReadSerialNumber() {
    HostReport request(0x13, HostReport::Read, 0);
    request.LEN = 16;
    const DeviceReport answer = SendAndWait(request);
    if (!answer.IsComplete()) {
        return std::nullopt;
    }
    return answer.PayloadText();
}

// --- Sending ----------------------------------------------------------------

void CM_Common::SenderThread() {
    ITransportLink& link = *link_;
    const bool raise_send_failed = link.RaisesSendFailed();
    const auto send_timeout = std::chrono::milliseconds(send_timeout_ms_);
    std::vector<MessagePtr> batch;
    std::vector<PendingEvent> events;
    std::size_t settled = 0;  // messages of the batch settled so far
    std::unique_lock lock(send_mutex_, std::defer_lock);
    const ITransportLink::Settle settle = [&](WriteOutcome outcome) {
        if (settled >= batch.size()) return;
        const MessagePtr& message = batch[settled++];
        switch (outcome) {
            case WriteOutcome::Written:
                break;
            case WriteOutcome::Failed:
                message->SetStatus(MessageStatus::SEND_ERROR);
                if (raise_send_failed) {
                    events.push_back({MessageEvent::SendFailed, message->Id(), 0, PendingEvent::Form::One, {}});
                }
                break;
            case WriteOutcome::TimedOut:
                message->SetStatus(MessageStatus::TIMEOUT_ON_SEND);
                events.push_back({MessageEvent::SendTimedOut, message->Id(), 0, PendingEvent::Form::One, {}});
                break;
            case WriteOutcome::FailedAfterTimeout:
                message->SetStatus(MessageStatus::SEND_ERROR);
                events.push_back({MessageEvent::SendTimedOut, message->Id(), 0, PendingEvent::Form::One, {}});
                break;
        }
        FinishSending(message);
        link.AfterListing(*message);
        bool drained = false;
        {
            std::lock_guard queue(queue_mutex_);
            send_queue_.pop_front();
            drained = send_queue_.empty();
        }
        if (drained) {
            send_cv_.notify_all();  // DrainForDisconnect waits for this
        }
        if (!events.empty()) {
            // Handlers may call Send; none may wait for a whole batch.
            lock.unlock();
            Deliver(events);
            lock.lock();
        }
    };
    while (open_) {
        {
            std::unique_lock queue(queue_mutex_);
            send_cv_.wait_for(queue, kWorkerSlice, [this] { return !send_queue_.empty() || !open_; });
            if (!open_) {
                break;
            }
        }
        lock.lock();
        {
            // The messages stay queued until they are listed: a drained queue
            // means every message handed to Send so far is on the list.
            std::lock_guard queue(queue_mutex_);
            batch.assign(send_queue_.begin(), send_queue_.end());
        }
        settled = 0;
        if (!batch.empty()) {
            link.WriteBatch(batch, send_timeout, settle);
            if (settled == 0) {
                // A link that settled nothing is taken to have written the
                // first message, so the sender never stalls on it.
                settle(WriteOutcome::Written);
            }
        }
        batch.clear();
        lock.unlock();
    }
}

void CM_Common::Archive(Message& m, bool& awaited_ended) {
    const DeviceReport& r = m.Response();
    const FinishedMessage record{m.Id(),
                                 retention_clock_.TickOf(m.SentTimeNs() - opened_ns_),
                                 r.LEN,
                                 r.ADDR,
                                 r.ID,
                                 r.HDR,
                                 r.CONTEXT,
                                 static_cast<std::uint8_t>(m.Status()),
                                 static_cast<std::uint8_t>(r.Result()),
                                 static_cast<std::uint8_t>(r.Decoder().state)};
    if (!r.DATA.empty()) {
        finished_payloads_[record.id] = r.DATA;
    }
    // Its SendAndWait still reads the message itself.
    awaited_ended = awaited_ended || m.Awaited();
    // Ids grow in send order, so the record nearly always goes at the end.
    auto at = finished_.end();
    while (at != finished_.begin() && std::prev(at)->id > record.id) {
        --at;
    }
    finished_.insert(at, record);
}

DeviceReport CM_Common::ResponseOf(const FinishedMessage& f) const {
    const auto payload = finished_payloads_.find(f.id);
    return DeviceReport::Restored(ReportHeader{f.report_id, f.hdr, f.context, f.len, f.addr},
                                  payload != finished_payloads_.end() ? payload->second : std::vector<std::uint8_t>{},
                                  static_cast<DecodeResult>(f.result), f.decode_state);
}

CM_Common::OpenList::iterator CM_Common::Finish(OpenList::iterator it, bool& awaited_ended) {
    Archive(**it, awaited_ended);
    return open_messages_.erase(it);
}

void CM_Common::FinishSending(const MessagePtr& message) {
    if (message->Status() == MessageStatus::UNSENT) {
        message->SetStatus(MessageStatus::SENT);
    }
    message->MarkSent();
    bool awaited_ended = false;
    {
        std::lock_guard lock(list_mutex_);
        message->SetListed();
        if (IsFinal(message->Status())) {
            Archive(*message, awaited_ended);
        } else {
            open_messages_.push_back(message);
        }
    }
    if (awaited_ended) {
        done_cv_.notify_all();
    }
    // Decrement first, then look: paired with the parser, which raises the
    // flag before it reads the count, one of the two always sees the other.
    --unlisted_;
    if (parser_holding_) {
        WakeParser();
    }
}

// --- Receiving --------------------------------------------------------------

void CM_Common::ReceiverThread() {
    ITransportLink& link = *link_;
    link.BeginReceiving();
    while (open_) {
        link.Receive(sink_);
    }
    link.EndReceiving();
}

void CM_Common::InterruptThread() {
    ITransportLink& link = *link_;
    while (open_ && link.ReceiveInterrupt(sink_)) {}
}

void CM_Common::AppendReceivedBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) {
        return;
    }
    {
        std::lock_guard lock(receive_mutex_);
        received_bytes_.insert(received_bytes_.end(), bytes.begin(), bytes.end());
    }
    receive_cv_.notify_all();
}

void CM_Common::AddInterruptMessage(std::span<const std::uint8_t> bytes) {
    auto message = std::make_shared<Message>(HostReport{});
    message->SetStatus(MessageStatus::INTERRUPT);
    message->MarkSent();
    message->AppendReceived(bytes);
    {
        std::lock_guard lock(list_mutex_);
        message->SetListed();
        open_messages_.push_back(std::move(message));
    }
    WakeParser();
}

bool CM_Common::DeliverToMessage(int id, std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(list_mutex_);
        if (Message* m = FindOpen(id)) {
            m->AppendReceived(bytes);
        } else {
            // An answer to a message that has already ended is dropped.
            return FindFinished(id) != nullptr;
        }
    }
    WakeParser();
    return true;
}

bool CM_Common::ReceivedBytesPending() {
    std::lock_guard lock(receive_mutex_);
    return !received_bytes_.empty();
}

void CM_Common::AwaitSenderBatch() {
    std::lock_guard lock(send_mutex_);
}

void CM_Common::WakeParser() {
    {
        std::lock_guard lock(receive_mutex_);
        parse_wake_ = true;
    }
    receive_cv_.notify_all();
}

// --- Lifecycle --------------------------------------------------------------

void CM_Common::StartThreads() {
    {
        std::lock_guard lock(list_mutex_);
        open_messages_.clear();
        finished_.clear();
        finished_payloads_.clear();
    }
    {
        std::lock_guard lock(queue_mutex_);
        send_queue_.clear();
    }
    {
        std::lock_guard lock(receive_mutex_);
        received_bytes_.clear();
        parse_wake_ = false;
    }
    unlisted_ = 0;
    parser_holding_ = false;
    opened_ns_ = Message::NowNs();
    ++session_;
    open_ = true;
    sender_ = Guarded("SenderThread", [this] { SenderThread(); });
    receiver_ = Guarded("ReceiverThread", [this] { ReceiverThread(); });
    parser_ = Guarded("ParserThread", [this] { ParserThread(); });
}

void CM_Common::StartWorker(const char* name, std::function<void()> body, std::function<void()> wake) {
    workers_.push_back(Worker{Guarded(name, std::move(body)), std::move(wake)});
}

void CM_Common::StartConnection(ITransportLink& link) {
    link_ = &link;
    StartThreads();
    if (memory_transfer_ != nullptr) {
        TransferWorker& worker = memory_transfer_->Worker();
        StartWorker(
            "TransferWorker",
            [this, &worker] {
                const TransferWorker::Execute execute = [this](TransferWorker::Request& request) {
                    return memory_transfer_->Execute(request);
                };
                worker.Run(open_, execute);
            },
            [&worker] { worker.Wake(); });
    }
    if (const char* name = link.InterruptThreadName()) {
        StartWorker(name, [this] { InterruptThread(); });
    }
}

std::thread CM_Common::Guarded(const char* name, std::function<void()> body) {
    // A thread body that throws would end the process; report it instead.
    return std::thread([this, name, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            BOOST_LOG_SEV(logger_, severity_level::error) << name << " stopped: " << e.what();
        } catch (...) {
            BOOST_LOG_SEV(logger_, severity_level::error) << name << " stopped";
        }
    });
}

void CM_Common::Disconnect() {
    // A connection that was lost has cleared open_ already, yet its threads
    // still wait to be joined and its device to be released.
    if (!sender_.joinable()) return;
    // Nobody is left to say goodbye to, nor to answer.
    if (open_) DrainForDisconnect(disconnect_poll_);
    StopThreads();
    link_->Close();
}

void CM_Common::DrainForDisconnect(std::chrono::milliseconds poll) {
    Send(ClosingReport());
    {
        // The queue shrinks by one message per send timeout at worst; a
        // sender that stopped making progress must not hang the disconnect.
        const auto stall = std::chrono::milliseconds(send_timeout_ms_) + std::chrono::seconds(1);
        std::unique_lock lock(queue_mutex_);
        std::size_t last_size = send_queue_.size();
        auto deadline = Clock::now() + stall;
        // A lost connection's sender takes nothing more from the queue.
        while (!send_queue_.empty() && open_ && Clock::now() < deadline) {
            send_cv_.wait_for(lock, kWorkerSlice);
            if (send_queue_.size() < last_size) {
                last_size = send_queue_.size();
                deadline = Clock::now() + stall;
            }
        }
    }
    {
        // Every awaited answer ends by the response timeout (plus a parser pass).
        const auto deadline = Clock::now() + std::chrono::milliseconds(response_timeout_ms_) + std::chrono::seconds(1);
        std::unique_lock lock(list_mutex_);
        auto awaiting = [this] {
            return std::any_of(open_messages_.begin(), open_messages_.end(),
                               [](const MessagePtr& m) { return AwaitingResponse(m->Status()); });
        };
        while (awaiting() && open_ && Clock::now() < deadline) {
            list_cv_.wait_for(lock, poll);
        }
    }
}

void CM_Common::LineLost() {
    // Nothing more can arrive: every answer awaited now would only run into
    // its timeout, and a transfer would send block after block into nothing.
    open_ = false;
    WakeWaiters();
    link_->Wake();
    if (memory_transfer_ != nullptr) {
        memory_transfer_->Worker().Wake();
    }
}

void CM_Common::WakeWaiters() {
    // Take each mutex once so that no waiter can miss the cleared flag
    // between testing it and starting to wait.
    { std::lock_guard lock(queue_mutex_); }
    send_cv_.notify_all();
    { std::lock_guard lock(receive_mutex_); }
    receive_cv_.notify_all();
    { std::lock_guard lock(list_mutex_); }
    list_cv_.notify_all();
    done_cv_.notify_all();
}

void CM_Common::StopThreads() {
    open_ = false;
    WakeWaiters();
    if (link_ != nullptr) {
        link_->Wake();
    }
    for (const Worker& worker : workers_) {
        if (worker.wake) {
            worker.wake();
        }
    }
    const auto self = std::this_thread::get_id();
    auto join = [self](std::thread& t) {
        if (t.joinable() && t.get_id() != self) {
            t.join();
        }
    };
    join(sender_);
    join(receiver_);
    join(parser_);
    for (Worker& worker : workers_) {
        join(worker.thread);
    }
    std::erase_if(workers_, [](const Worker& w) { return !w.thread.joinable(); });
}

// --- Parser -----------------------------------------------------------------

void CM_Common::ParserThread() {
    std::deque<std::uint8_t> pass;
    std::vector<PendingEvent> events;
    while (open_) {
        {
            std::unique_lock lock(receive_mutex_);
            receive_cv_.wait_for(lock, kWorkerSlice,
                                 [this] { return !received_bytes_.empty() || parse_wake_ || !open_; });
            if (!open_) {
                break;
            }
            pass.insert(pass.end(), received_bytes_.begin(), received_bytes_.end());
            received_bytes_.clear();
            parse_wake_ = false;
        }
        // Read after the bytes were taken: the request of every answer in
        // them was handed to Send before this point.
        parser_holding_ = true;
        const bool unlisted = unlisted_ > 0;
        TimeoutSweep(events);
        Deliver(events);
        DecodeSweep(pass, events);
        if (pass.empty() || !unlisted) {
            // Bytes no awaiting message took belong to nothing we asked for.
            pass.clear();
            parser_holding_ = false;
        }
        Deliver(events);
    }
}

void CM_Common::TimeoutSweep(std::vector<PendingEvent>& events) {
    bool changed = false;
    bool awaited_ended = false;
    {
        std::lock_guard lock(list_mutex_);
        for (auto it = open_messages_.begin(); it != open_messages_.end();) {
            Message& m = **it;
            const std::int64_t age = m.MsSinceSent();
            if (AwaitingResponse(m.Status()) && age > response_timeout_ms_) {
                m.SetStatus(MessageStatus::TIMEOUT_ON_RXCV);
                events.push_back({MessageEvent::ResponseTimedOut, m.Id(), 0, PendingEvent::Form::One, {}});
                BOOST_LOG_SEV(logger_, severity_level::warning)
                    << "Msg RX Timeout (" << m.Id() << "): [" << m.StatusName() << "] ";
                WriteTrafficLog(m);
                it = Finish(it, awaited_ended);
                changed = true;
                continue;
            }
            // An unsolicited report that never became whole goes with its age.
            if (m.Status() == MessageStatus::INTERRUPT && age > retention_ms_) {
                it = open_messages_.erase(it);
                continue;
            }
            ++it;
        }
        // Records are in id order, which is send order but for the few that
        // waited in the queue behind a later interrupt: the front is the
        // oldest, and none leaves before its own retention time.
        const std::uint16_t now = retention_clock_.TickOf(Message::NowNs() - opened_ns_);
        while (!finished_.empty() && retention_clock_.Expired(finished_.front().sent_tick, now)) {
            finished_payloads_.erase(finished_.front().id);
            finished_.pop_front();
        }
    }
    if (changed) {
        list_cv_.notify_all();
    }
    if (awaited_ended) {
        done_cv_.notify_all();
    }
}

void CM_Common::DecodeSweep(std::deque<std::uint8_t>& pass, std::vector<PendingEvent>& events) {
    bool changed = false;
    bool awaited_ended = false;
    {
        std::lock_guard lock(list_mutex_);
        for (auto it = open_messages_.begin(); it != open_messages_.end();) {
            Message& m = **it;
            const bool interrupt = m.Status() == MessageStatus::INTERRUPT;
            bool finished = false;
            for (;;) {
                // An unsolicited report decodes only its own bytes: stream
                // bytes in this pass answer requests, never an interrupt.
                const bool from_stream = !interrupt && !pass.empty();
                if (!from_stream && !m.HasReceived()) {
                    break;
                }
                std::uint8_t c;
                if (from_stream) {
                    c = pass.front();
                    pass.pop_front();
                    m.DecodeByte(c);
                } else {
                    c = m.DecodeReceived();
                }
                changed = true;
                if (m.Status() == MessageStatus::SENT) {
                    m.SetStatus(MessageStatus::RX_PARTIAL);
                }
                if (m.Response().HasUnexpectedChar()) {
                    events.push_back({MessageEvent::UnexpectedChar,
                                      static_cast<int>(static_cast<std::int8_t>(c)),
                                      0,
                                      PendingEvent::Form::One,
                                      {}});
                    std::ostringstream text;
                    text << "Unexpected Char (" << m.Id() << "): [" << m.StatusName() << "] 0x" << std::hex
                         << unsigned{c};
                    BOOST_LOG_SEV(logger_, severity_level::warning) << text.str();
                    WriteTrafficLog(m);
                    // Keep decoding for this message: the decoder waits for
                    // the next start byte, so an answer behind line noise is
                    // still taken by the request it belongs to instead of
                    // being lost or handed to the next request.
                    continue;
                }
                if (m.Response().IsComplete()) {
                    FinishMessage(m, events);
                    finished = true;
                    break;
                }
            }
            it = finished ? Finish(it, awaited_ended) : std::next(it);
        }
    }
    if (changed) {
        list_cv_.notify_all();
    }
    if (awaited_ended) {
        done_cv_.notify_all();
    }
}

void CM_Common::FinishMessage(Message& m, std::vector<PendingEvent>& events) {
    m.MarkReceived();
    const std::int64_t t = m.ResponseTimeMs();
    const DeviceReport& r = m.Response();
    if (r.InterlockAlarm()) {
        events.push_back({MessageEvent::Interlock, m.Id(), 0, PendingEvent::Form::One, {}});
        BOOST_LOG_SEV(logger_, severity_level::error)
            << "Msg (" << m.Id() << "): >>> INTERLOCK ALARM <<< " << t << "ms";
        WriteTrafficLog(m);
    }
    if (!r.Accepted()) {
        m.SetStatus(MessageStatus::RX_ERROR_VALID);
        events.push_back({MessageEvent::ResponseError, m.Id(), 0, PendingEvent::Form::One, {}});
        BOOST_LOG_SEV(logger_, severity_level::warning)
            << "Msg (" << m.Id() << "): [" << StatusText(m) << "] " << t << "ms";
    } else if (r.HasCrcError()) {
        m.SetStatus(MessageStatus::RX_ERROR_INVALID);
        events.push_back({MessageEvent::ResponseCrcError, m.Id(), 0, PendingEvent::Form::One, {}});
        BOOST_LOG_SEV(logger_, severity_level::error)
            << "Msg (" << m.Id() << "): [" << StatusText(m) << "] " << t << "ms";
    } else if (m.Status() == MessageStatus::INTERRUPT) {
        m.SetStatus(MessageStatus::PROCESSED_INTERRUPT);
        std::uint32_t p0 = static_cast<std::uint32_t>(r.ADDR) << 16;
        std::uint32_t p1 = 0;
        PendingEvent event{MessageEvent::InterruptReceived, 0, 0, PendingEvent::Form::One, {}};
        if (r.LEN > 4) {
            event.form = PendingEvent::Form::Data;
            event.data = r.DATA;
        } else {
            const std::vector<std::uint16_t> words = r.PayloadWords();
            if (r.LEN >= 2 && !words.empty()) {
                p0 |= words[0];
            }
            if (r.LEN >= 4 && words.size() >= 2) {
                p1 = words[1];
                event.form = PendingEvent::Form::Two;
            }
        }
        event.param1 = static_cast<int>(p0);
        event.param2 = static_cast<int>(p1);
        events.push_back(std::move(event));
        BOOST_LOG_SEV(logger_, severity_level::info)
            << "Processed Interrupt (" << m.Id() << "): [" << StatusText(m) << "] p0:" << p0 << " p1:" << p1;
    } else {
        m.SetStatus(MessageStatus::RX_OK);
        events.push_back({MessageEvent::ResponseOk, m.Id(), 0, PendingEvent::Form::One, {}});
        BOOST_LOG_SEV(logger_, severity_level::info)
            << "Msg (" << m.Id() << "): [" << StatusText(m) << "] " << t << "ms";
    }
    WriteTrafficLog(m);
}

// --- Events and logs --------------------------------------------------------

void CM_Common::RaiseEvent(int event, int param) {
    std::vector<PendingEvent> events{{event, param, 0, PendingEvent::Form::One, {}}};
    Deliver(events);
}

void CM_Common::EnterDelivery() {
    std::lock_guard lock(handlers_mutex_);
    delivering_.push_back(std::this_thread::get_id());
}

void CM_Common::LeaveDelivery() {
    {
        std::lock_guard lock(handlers_mutex_);
        const auto it = std::find(delivering_.begin(), delivering_.end(), std::this_thread::get_id());
        if (it != delivering_.end()) {
            delivering_.erase(it);
        }
    }
    handlers_cv_.notify_all();
}

std::vector<IEventHandler*> CM_Common::HandlersOf(int event) {
    std::lock_guard lock(handlers_mutex_);
    return events_.Handlers(event);
}

void CM_Common::Deliver(std::vector<PendingEvent>& events) {
    if (events.empty()) {
        return;
    }
    void* sender = static_cast<IConnectionManager*>(this);
    EnterDelivery();
    struct Leave {
        CM_Common* self;
        ~Leave() { self->LeaveDelivery(); }
    } leave{this};  // also when a handler throws
    // Each event is delivered to the handlers subscribed when it is raised,
    // in subscription order, as the trigger's Notify forms do.
    for (const PendingEvent& e : events) {
        for (IEventHandler* handler : HandlersOf(e.event)) {
            switch (e.form) {
                case PendingEvent::Form::One:
                    handler->OnEvent(sender, e.event, e.param1);
                    break;
                case PendingEvent::Form::Two:
                    handler->OnEventWithParams(sender, e.event, e.param1, e.param2);
                    break;
                case PendingEvent::Form::Data:
                    handler->OnEventWithData(sender, e.event, e.param1, e.data);
                    break;
            }
        }
    }
    events.clear();
}

void CM_Common::WriteTrafficLog(const Message& message) {
    // Formatting every frame costs more than the exchange itself, so do it
    // only when some sink wants trace records.
    namespace keywords = boost::log::keywords;
    if (auto record = traffic_logger_.open_record(keywords::severity = severity_level::trace)) {
        boost::log::record_ostream stream(record);
        stream << "H->D: " << std::hex << std::setfill('0');
        for (std::uint8_t b : message.Request().Serialize()) {
            stream << std::setw(2) << unsigned{b} << ' ';
        }
        stream.flush();
        traffic_logger_.push_record(std::move(record));
    }
    if (auto record = traffic_logger_.open_record(keywords::severity = severity_level::trace)) {
        boost::log::record_ostream stream(record);
        stream << "D->H: " << message.Response().DumpText();
        stream.flush();
        traffic_logger_.push_record(std::move(record));
    }
}

}  // namespace Qel
