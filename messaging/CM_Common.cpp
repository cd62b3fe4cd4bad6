#include "messaging/CM_Common.h"

#include <algorithm>
#include <exception>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>

#include <boost/log/attributes/constant.hpp>
#include <boost/log/sources/record_ostream.hpp>

namespace Qel {

namespace {

using boost::log::trivial::severity_level;
using Clock = std::chrono::steady_clock;
using Outcome = ReportWriter::Outcome;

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

}  // namespace

CM_Common::CM_Common(std::string ident, const EngineTimings& timings)
    : ident_(std::move(ident)),
      send_timeout_ms_(timings.send_timeout_ms),
      response_timeout_ms_(timings.response_timeout_ms),
      retention_ms_(timings.retention_ms),
      disconnect_poll_(timings.disconnect_poll),
      list_(timings.retention_ms),
      events_(static_cast<IConnectionManager*>(this), logger_),
      writer_(std::chrono::milliseconds(timings.send_timeout_ms)) {
    traffic_logger_.add_attribute("Channel", boost::log::attributes::constant<std::string>("Traffic"));
}

CM_Common::~CM_Common() {
    if (HasThreads()) StopThreads();
}

// --- Public operations ------------------------------------------------------

int CM_Common::Send(const HostReport& report) {
    if (!open_) return -1;
    const MessagePtr message = std::make_shared<Message>(report);
    Enqueue(std::span<const MessagePtr>(&message, 1));
    return message->Id();
}

bool CM_Common::SendBatch(std::span<const HostReport> reports) {
    if (!open_) return false;
    std::vector<MessagePtr> messages;
    messages.reserve(reports.size());
    for (const HostReport& report : reports) messages.push_back(std::make_shared<Message>(report));
    return Enqueue(messages);
}

bool CM_Common::Enqueue(std::span<const MessagePtr> messages) {
    if (messages.empty()) return open_;
    unlisted_ += static_cast<std::int64_t>(messages.size());
    bool was_empty = false;
    {
        std::lock_guard lock(queue_mutex_);
        was_empty = send_queue_.empty();
        send_queue_.insert(send_queue_.end(), messages.begin(), messages.end());
    }
    // The sender waits only for an empty queue to fill; it takes whatever
    // else was queued meanwhile in the same batch, so later messages need
    // not wake it again.
    if (was_empty) send_cv_.notify_all();
    return true;
}

DeviceReport CM_Common::SendAndWait(const HostReport& report) {
    const std::uint64_t session = session_.load();
    if (!open_) return DeviceReport{};
    // The caller holds the message itself: no search, and the parser wakes
    // this caller only when this message ends.
    const MessagePtr message = std::make_shared<Message>(report);
    message->SetAwaited();
    Enqueue(std::span<const MessagePtr>(&message, 1));
    const Message& m = *message;
    std::unique_lock lock(list_mutex_);
    for (;;) {
        if (m.Listed()) {
            // Once closed nothing will move the message on any more.
            if (m.Response().IsComplete() || EndsWait(m.Status()) || !open_) return m.Response();
        } else if (!open_ || session_.load() != session) {
            // Closed, or reopened, while the message was still queued: it will
            // never be listed.
            return DeviceReport{};
        }
        done_cv_.wait_for(lock, kWorkerSlice);
    }
}

std::optional<DeviceReport> CM_Common::Await(int id, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    const std::uint64_t session = session_.load();
    // Queue first, then list: the sender lists a message before it leaves
    // the queue, so a message missed in one is found in the other.
    MessagePtr message;
    {
        std::lock_guard queue(queue_mutex_);
        const auto it = std::find_if(send_queue_.begin(), send_queue_.end(),
                                     [id](const MessagePtr& m) { return m->Id() == id; });
        if (it != send_queue_.end()) message = *it;
    }
    std::unique_lock lock(list_mutex_);
    if (!message) {
        for (const MessagePtr& m : list_.Open()) {
            if (m->Id() == id) {
                message = m;
                break;
            }
        }
        // Ended already, or never sent here: whatever its record still says.
        if (!message) return list_.ResponseOf(id).value_or(DeviceReport{});
    }
    // From now on its end wakes this waiter as it wakes a SendAndWait. Under
    // the list mutex, which every reader of the flag holds.
    message->SetAwaited();
    const Message& m = *message;
    for (;;) {
        if (m.Listed()) {
            if (m.Response().IsComplete() || EndsWait(m.Status()) || !open_) return m.Response();
        } else if (!open_ || session_.load() != session) {
            return DeviceReport{};
        }
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        done_cv_.wait_until(lock, std::min(deadline, now + kWorkerSlice));
    }
}

DeviceReport CM_Common::Response(int id) {
    std::lock_guard lock(list_mutex_);
    return list_.ResponseOf(id).value_or(DeviceReport{});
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
    return events_.Subscribe(event, handler);
}

void CM_Common::Unsubscribe(int event, IEventHandler* handler) {
    events_.Unsubscribe(event, handler);
}

std::optional<MessageStatus> CM_Common::StatusOf(int id) {
    std::lock_guard lock(list_mutex_);
    return list_.StatusOf(id);
}

std::size_t CM_Common::MessageCount() {
    std::lock_guard lock(list_mutex_);
    return list_.Count();
}

HostReport CM_Common::ClosingReport() {
    HostReport report(0x19, HostReport::Write, 0);
    report.SetPayloadDwords({0U});
    return report;
}

// --- Sending ----------------------------------------------------------------

void CM_Common::SenderThread() {
    std::vector<MessagePtr> batch;
    std::vector<Outcome> outcomes;
    std::vector<PendingEvent> events;
    while (open_) {
        {
            std::unique_lock queue(queue_mutex_);
            send_cv_.wait_for(queue, kWorkerSlice, [this] { return !send_queue_.empty() || !open_; });
            if (!open_) break;
            // The messages stay queued until they are listed: a drained queue
            // means every message handed to Send so far is on the list.
            batch.assign(send_queue_.begin(), send_queue_.end());
        }
        std::span<const MessagePtr> rest(batch);
        bool gone = false;
        while (!rest.empty() && !gone) {
            const std::size_t done = writer_.Write(rest, outcomes);
            if (std::find(outcomes.begin(), outcomes.begin() + static_cast<std::ptrdiff_t>(done), Outcome::Gone) !=
                outcomes.begin() + static_cast<std::ptrdiff_t>(done)) {
                // A caller woken by the failed write must already find the
                // connection closed and the answers it awaited cancelled.
                open_ = false;
                CancelAwaited();
            }
            for (std::size_t i = 0; i < done; ++i) {
                Settle(rest[i], outcomes[i], events);
                gone = gone || outcomes[i] == Outcome::Gone;
            }
            rest = rest.subspan(done);
            // Statuses are final and listed before their events are raised.
            events_.Deliver(events);
            if (!open_) break;
        }
        batch.clear();
        if (gone) LoseConnection();
    }
}

void CM_Common::Settle(const MessagePtr& message, Outcome outcome, std::vector<PendingEvent>& events) {
    switch (outcome) {
        case Outcome::Written:
            message->SetStatus(MessageStatus::SENT);
            break;
        case Outcome::Failed:
            message->SetStatus(MessageStatus::SEND_ERROR);
            events.push_back(PendingEvent::One(MessageEvent::SendFailed, message->Id()));
            break;
        case Outcome::TimedOut:
            message->SetStatus(MessageStatus::TIMEOUT_ON_SEND);
            events.push_back(PendingEvent::One(MessageEvent::SendTimedOut, message->Id()));
            break;
        case Outcome::FailedAfterTimeout:
            message->SetStatus(MessageStatus::SEND_ERROR);
            events.push_back(PendingEvent::One(MessageEvent::SendTimedOut, message->Id()));
            break;
        case Outcome::Gone:
            // The loss of the connection, raised next, is the one report of it.
            message->SetStatus(MessageStatus::SEND_ERROR);
            break;
    }
    message->MarkSent();
    bool awaited_ended = false;
    bool early = false;
    {
        std::lock_guard lock(list_mutex_);
        list_.Add(message, awaited_ended);
        const auto answer = early_answers_.find(message->Id());
        if (answer != early_answers_.end()) {
            if (!IsFinal(message->Status())) {
                message->AppendReceived(answer->second);
                early = true;
            }
            early_answers_.erase(answer);
        }
    }
    if (awaited_ended) done_cv_.notify_all();
    bool drained = false;
    {
        std::lock_guard queue(queue_mutex_);
        send_queue_.pop_front();
        drained = send_queue_.empty();
    }
    if (drained) send_cv_.notify_all();  // DrainForDisconnect waits for this
    // Decrement first, then look: paired with the parser, which raises the
    // flag before it reads the count, one of the two always sees the other.
    --unlisted_;
    if (early || parser_holding_) WakeParser();
}

// --- Receiving --------------------------------------------------------------

void CM_Common::ReceiverThread() {
    ITransportLink& link = *link_;
    const bool paired = link.Traits().pairs_answers;
    std::vector<std::uint8_t> buffer(ITransportLink::kReadSize);
    while (open_) {
        const LinkRead read = link.Read(buffer);
        if (read.status == LinkStatus::Gone) {
            LoseConnection();
            break;
        }
        if (read.status != LinkStatus::Ok || read.count == 0) continue;
        const std::span<const std::uint8_t> bytes(buffer.data(), std::min(read.count, buffer.size()));
        if (paired) {
            DeliverToMessage(read.answer_id, bytes);
        } else {
            AppendReceivedBytes(bytes);
        }
    }
}

void CM_Common::InterruptThread() {
    ITransportLink& link = *link_;
    std::vector<std::uint8_t> buffer(ITransportLink::kReadSize);
    while (open_) {
        const LinkRead read = link.ReadInterrupt(buffer);
        if (read.status == LinkStatus::Gone) {
            LoseConnection();
            break;
        }
        // A channel that has nothing more to give ends; the connection goes on.
        if (read.status == LinkStatus::Failed) break;
        if (read.status == LinkStatus::Ok && read.count > 0) {
            AddInterruptMessage(std::span<const std::uint8_t>(buffer.data(), std::min(read.count, buffer.size())));
        }
    }
}

void CM_Common::AppendReceivedBytes(std::span<const std::uint8_t> bytes) {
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
    bool awaited_ended = false;
    {
        std::lock_guard lock(list_mutex_);
        list_.Add(message, awaited_ended);
    }
    WakeParser();
}

void CM_Common::DeliverToMessage(int id, std::span<const std::uint8_t> bytes) {
    {
        std::lock_guard lock(list_mutex_);
        if (Message* m = list_.FindOpen(id)) {
            m->AppendReceived(bytes);
        } else {
            // A read can end before the sender has listed the message it was
            // queued for; an answer to a message that has ended is dropped.
            if (!list_.IsFinished(id)) early_answers_[id].assign(bytes.begin(), bytes.end());
            return;
        }
    }
    WakeParser();
}

void CM_Common::WakeParser() {
    {
        std::lock_guard lock(receive_mutex_);
        parse_wake_ = true;
    }
    receive_cv_.notify_all();
}

// --- Lifecycle --------------------------------------------------------------

bool CM_Common::ReadyToOpen() {
    if (open_) return false;
    // A lost connection still has threads to join and a device to release.
    Disconnect();
    return true;
}

void CM_Common::StartThreads() {
    {
        std::lock_guard lock(list_mutex_);
        list_.Clear(Message::NowNs());
        early_answers_.clear();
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
    lost_ = false;
    lost_answers_ = 0;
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
    // A transport reaches here through ReadyToOpen; threads still running
    // would be assigned over, which ends the process.
    if (HasThreads()) JoinThreads();
    link_ = &link;
    writer_.Start(link);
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
    if (const char* name = link.Traits().interrupt_thread) {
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
    if (!HasThreads()) return;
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
        while (list_.Awaiting() && open_ && Clock::now() < deadline) {
            list_cv_.wait_for(lock, poll);
        }
    }
}

void CM_Common::LoseConnection() {
    open_ = false;
    if (lost_.exchange(true)) return;
    CancelAwaited();
    WakeWaiters();
    link_->Wake();
    if (memory_transfer_ != nullptr) memory_transfer_->Worker().Wake();
    BOOST_LOG_SEV(logger_, severity_level::warning) << ident_ << ": connection lost";
    RaiseEvent(MessageEvent::ConnectionLost, -1);
}

void CM_Common::CancelAwaited() {
    // Nothing more can arrive: every answer awaited now would only run into
    // its timeout, and a transfer would send block after block into nothing.
    bool awaited_ended = false;
    {
        std::lock_guard lock(list_mutex_);
        auto& open = list_.Open();
        for (auto it = open.begin(); it != open.end();) {
            if (AwaitingResponse((*it)->Status())) {
                (*it)->SetStatus(MessageStatus::CANCELLED);
                it = list_.Finish(it, awaited_ended);
            } else {
                ++it;
            }
        }
    }
    if (awaited_ended) done_cv_.notify_all();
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

bool CM_Common::HasThreads() const {
    return sender_.joinable() || receiver_.joinable() || parser_.joinable() ||
           std::any_of(workers_.begin(), workers_.end(), [](const Worker& w) { return w.thread.joinable(); });
}

void CM_Common::StopThreads() {
    open_ = false;
    WakeWaiters();
    if (link_ != nullptr) link_->Wake();
    for (const Worker& worker : workers_) {
        if (worker.wake) worker.wake();
    }
    JoinThreads();
}

void CM_Common::JoinThreads() {
    const auto self = std::this_thread::get_id();
    auto join = [self](std::thread& t) {
        if (t.joinable() && t.get_id() != self) t.join();
    };
    join(sender_);
    join(receiver_);
    join(parser_);
    for (Worker& worker : workers_) join(worker.thread);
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
            if (!open_) break;
            pass.insert(pass.end(), received_bytes_.begin(), received_bytes_.end());
            received_bytes_.clear();
            parse_wake_ = false;
        }
        // Read after the bytes were taken: the request of every answer in
        // them was handed to Send before this point.
        parser_holding_ = true;
        const bool unlisted = unlisted_ > 0;
        TimeoutSweep(events);
        events_.Deliver(events);
        DecodeSweep(pass, events);
        if (pass.empty() || !unlisted) {
            // Bytes no awaiting message took belong to nothing we asked for.
            pass.clear();
            parser_holding_ = false;
        }
        events_.Deliver(events);
    }
}

void CM_Common::TimeoutSweep(std::vector<PendingEvent>& events) {
    bool changed = false;
    bool awaited_ended = false;
    {
        std::lock_guard lock(list_mutex_);
        auto& open = list_.Open();
        for (auto it = open.begin(); it != open.end();) {
            Message& m = **it;
            const std::int64_t age = m.MsSinceSent();
            if (AwaitingResponse(m.Status()) && age > response_timeout_ms_) {
                m.SetStatus(MessageStatus::TIMEOUT_ON_RXCV);
                ++lost_answers_;
                events.push_back(PendingEvent::One(MessageEvent::ResponseTimedOut, m.Id()));
                BOOST_LOG_SEV(logger_, severity_level::warning)
                    << "Msg RX Timeout (" << m.Id() << "): [" << m.StatusName() << "] ";
                WriteTrafficLog(m);
                it = list_.Finish(it, awaited_ended);
                changed = true;
                continue;
            }
            // An unsolicited report that never became whole goes with its age.
            if (m.Status() == MessageStatus::INTERRUPT && age > retention_ms_) {
                it = open.erase(it);
                continue;
            }
            ++it;
        }
        list_.DropExpired();
    }
    if (changed) list_cv_.notify_all();
    if (awaited_ended) done_cv_.notify_all();
}

void CM_Common::DecodeSweep(std::deque<std::uint8_t>& pass, std::vector<PendingEvent>& events) {
    bool changed = false;
    bool awaited_ended = false;
    {
        std::lock_guard lock(list_mutex_);
        auto& open = list_.Open();
        for (auto it = open.begin(); it != open.end();) {
            Message& m = **it;
            const bool interrupt = m.Status() == MessageStatus::INTERRUPT;
            bool finished = false;
            for (;;) {
                // An unsolicited report decodes only its own bytes: stream
                // bytes in this pass answer requests, never an interrupt.
                const bool from_stream = !interrupt && !pass.empty();
                if (!from_stream && !m.HasReceived()) break;
                std::uint8_t c;
                if (from_stream) {
                    c = pass.front();
                    pass.pop_front();
                    m.DecodeByte(c);
                } else {
                    c = m.DecodeReceived();
                }
                changed = true;
                if (m.Status() == MessageStatus::SENT) m.SetStatus(MessageStatus::RX_PARTIAL);
                if (m.Response().HasUnexpectedChar()) {
                    events.push_back(
                        PendingEvent::One(MessageEvent::UnexpectedChar, static_cast<int>(static_cast<std::int8_t>(c))));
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
            it = finished ? list_.Finish(it, awaited_ended) : std::next(it);
        }
    }
    if (changed) list_cv_.notify_all();
    if (awaited_ended) done_cv_.notify_all();
}

void CM_Common::FinishMessage(Message& m, std::vector<PendingEvent>& events) {
    m.MarkReceived();
    const std::int64_t t = m.ResponseTimeMs();
    const DeviceReport& r = m.Response();
    if (r.InterlockAlarm()) {
        events.push_back(PendingEvent::One(MessageEvent::Interlock, m.Id()));
        BOOST_LOG_SEV(logger_, severity_level::error)
            << "Msg (" << m.Id() << "): >>> INTERLOCK ALARM <<< " << t << "ms";
        WriteTrafficLog(m);
    }
    if (!r.Accepted()) {
        m.SetStatus(MessageStatus::RX_ERROR_VALID);
        events.push_back(PendingEvent::One(MessageEvent::ResponseError, m.Id()));
        BOOST_LOG_SEV(logger_, severity_level::warning)
            << "Msg (" << m.Id() << "): [" << m.StatusName() << "] " << t << "ms";
    } else if (r.HasCrcError()) {
        m.SetStatus(MessageStatus::RX_ERROR_INVALID);
        events.push_back(PendingEvent::One(MessageEvent::ResponseCrcError, m.Id()));
        BOOST_LOG_SEV(logger_, severity_level::error)
            << "Msg (" << m.Id() << "): [" << m.StatusName() << "] " << t << "ms";
    } else if (m.Status() == MessageStatus::INTERRUPT) {
        m.SetStatus(MessageStatus::PROCESSED_INTERRUPT);
        std::uint32_t p0 = static_cast<std::uint32_t>(r.ADDR) << 16;
        std::uint32_t p1 = 0;
        PendingEvent event = PendingEvent::One(MessageEvent::InterruptReceived, 0);
        if (r.LEN > 4) {
            event.form = PendingEvent::Form::Data;
            event.data = r.DATA;
        } else {
            const std::vector<std::uint16_t> words = r.PayloadWords();
            if (r.LEN >= 2 && !words.empty()) p0 |= words[0];
            if (r.LEN >= 4 && words.size() >= 2) {
                p1 = words[1];
                event.form = PendingEvent::Form::Two;
            }
        }
        event.param1 = static_cast<int>(p0);
        event.param2 = static_cast<int>(p1);
        events.push_back(std::move(event));
        BOOST_LOG_SEV(logger_, severity_level::info)
            << "Processed Interrupt (" << m.Id() << "): [" << m.StatusName() << "] p0:" << p0 << " p1:" << p1;
    } else {
        m.SetStatus(MessageStatus::RX_OK);
        events.push_back(PendingEvent::One(MessageEvent::ResponseOk, m.Id()));
        BOOST_LOG_SEV(logger_, severity_level::info)
            << "Msg (" << m.Id() << "): [" << m.StatusName() << "] " << t << "ms";
    }
    WriteTrafficLog(m);
}

// --- Logs -------------------------------------------------------------------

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
