#include "upgrade/FirmwareUpgrade.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <ios>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "messaging/IConnectionManager.h"
#include "messaging/IOReport.h"
#include "records/QELSystem.h"
#include "upgrade/McsBlockReader.h"
#include "upgrade/McsImageCheck.h"
#include "upgrade/McsImageData.h"

namespace Qel {
namespace {

constexpr int kUpgradeReportType = 0x20;
constexpr std::uint16_t kCommandAddress = 0;
constexpr std::uint16_t kStatusAddress = 0;
constexpr std::uint16_t kDataAddress = 1;
constexpr std::uint16_t kFreeSpaceAddress = 1;
constexpr std::uint16_t kImageSizeAddress = 2;

constexpr std::size_t kMaxBlock = 64;
constexpr std::size_t kBlockGranule = 16;
constexpr auto kStatusPollPeriod = std::chrono::milliseconds(25);
constexpr auto kShortestPacingWait = std::chrono::milliseconds(1);
// Outside the programming phase the controller works on its own (erase,
// verify), which takes longer than feeding it: it gets this many times the
// stall limit before a run without a status change counts as stuck.
constexpr int kStallFactorOutsideProgramming = 4;

HostReport ReadRequest(std::uint16_t address, std::uint16_t length) {
    HostReport report(kUpgradeReportType, HostReport::Read, address);
    report.LEN = length;
    return report;
}

// The engine's own test of an answer: complete (whatever its CRC) and not
// refused. Looser than the manager's acceptance on purpose: the device's
// upgrade channel does not always set the acknowledge bit.
bool IsGood(const DeviceReport& response) {
    return response.IsComplete() && !response.Rejected();
}

}  // namespace

struct FirmwareUpgrade::Impl {
    // Exactly one of `image_` (MCS text) and `data_` (decoded data) is given.
    Impl(FirmwareUpgrade* owner_, IConnectionManager& connection_, const QELSystem& system_, std::istream* image_,
         const McsImageData* data_, int unanswered_limit_, std::chrono::milliseconds stall_limit_)
        : connection(connection_),
          system(system_),
          image(image_),
          data(data_),
          owner(owner_),
          unanswered_limit(std::max(1, unanswered_limit_)),
          stall_limit(std::max(stall_limit_, std::chrono::milliseconds(1))),
          reader(data_ != nullptr ? McsBlockReader(*data_) : McsBlockReader(*image_)) {
        block.reserve(kMaxBlock);
    }

    bool Start(bool verify);
    void WorkerThread();
    void Run();

    // Device messages.
    void SendCommand(FirmwareUpgradeCommand command);
    bool PollStatus();
    // The status poll and the free-space read of the programming phase, the
    // read queued right behind the poll: the device answers in order, so once
    // the read's answer is in the poll's is too, and the pair costs one round
    // trip instead of two. Each result is what the request alone would give.
    void PollStatusAndFreeSpace(bool& status_answered, bool& space_answered);
    // Pacing of a device that drains its buffer slowly. NoteDrained, after
    // each free-space answer, learns the largest free space (its buffer,
    // near enough) and the pace it drained at since the last window.
    // UntilMostlyFree is how long, with `free` free now, until about three
    // quarters of the buffer should be free at that pace (at most a status
    // poll period; zero when that much is free already or no pace is known).
    // The engine waits that long before asking: a slow device then gets
    // windows of three quarters of its buffer, one round trip each, instead
    // of the few bytes it drained during a round trip, every window costing a
    // round trip and the wake-ups of every thread it passes; the quarter
    // left covers the round trip. A fast device, whose buffer is mostly free
    // whenever asked, is never held; the engine waits at most once per
    // window, so a device that never frees that much of what it once
    // reported still gets data at least every poll period.
    void NoteDrained();
    std::chrono::steady_clock::duration UntilMostlyFree(std::size_t free) const;
    // Apply one answer (events, flags, free space); false when it is not usable.
    bool TakeStatus(const DeviceReport& response);
    bool TakeFreeSpace(const DeviceReport& response);
    std::uint32_t ReadImageSize();

    // The data bytes of the image: decoded data knows them; a stream is read
    // ahead and rewound, which only a seekable one allows (empty otherwise).
    // Caller's thread, before the run.
    std::optional<std::uint64_t> MeasureImage();
    // A device that reports done without the stage that proves the run's
    // work (ProgramOk after the whole image, or VerifyOk) has not done it.
    bool RunAccomplished() const;
    // True (and the run ended with TimedOut) when neither a block went out
    // nor the status changed for too long.
    bool Stalled(bool programming);
    void SetFault(std::string text);

    // Counts an exchange without a usable answer; true when the run must end.
    bool CountUnanswered(bool answered);
    // Ends the run from the host side (no event): bits, error, then done.
    void EndRun(std::uint8_t error_bits);
    bool Ended() const { return done.load() || error.load(); }
    std::uint8_t WithTimedOut() const {
        return static_cast<std::uint8_t>(errors.load() | FirmwareUpgradeErrors::TimedOut);
    }

    IConnectionManager* Manager() const { return &connection; }

    IConnectionManager& connection;
    const QELSystem& system;
    std::istream* const image;       // MCS text, or
    const McsImageData* const data;  // the decoded data of a checked image
    FirmwareUpgradeEventTrigger trigger;
    FirmwareUpgrade* const owner;
    const int unanswered_limit;
    const std::chrono::milliseconds stall_limit;

    std::mutex lock;               // held by the worker for a whole run
    std::condition_variable wake;  // start request or shutdown
    // Signalled when a run has ended; end_mutex is taken between the flags'
    // stores and the signal, so a waiter that saw them clear cannot miss it.
    mutable std::mutex end_mutex;
    mutable std::condition_variable ended;
    bool running = true;         // guarded by lock
    bool start_request = false;  // guarded by lock
    bool verify_mode = false;    // guarded by lock
    // From an accepted start until the worker is done with its run; written
    // under lock, read without it by Start's fast refusal.
    std::atomic<bool> busy{false};

    std::atomic<bool> done{false};
    std::atomic<bool> error{false};
    std::atomic<std::uint8_t> status{0};
    std::atomic<std::uint8_t> errors{0};
    std::atomic<std::uint16_t> free_space{0};
    std::atomic<std::uint32_t> transferred{0};
    std::atomic<std::uint32_t> total{0};

    mutable std::mutex fault_mutex;
    std::string fault;  // guarded by fault_mutex: the host's reason for an error or refusal

    // Worker-only state.
    McsBlockReader reader;
    std::vector<std::uint8_t> block;
    std::vector<HostReport> window;  // the data reports of one window of free space
    // Pacing of a device that drains its buffer slowly: the most free space
    // it has reported this run (its buffer, near enough), when the last
    // window went out and what free space it left, and whether to ask again
    // after a wait before sending.
    std::size_t largest_free = 0;
    std::optional<std::chrono::steady_clock::time_point> window_sent;
    std::size_t window_left = 0;
    double drain_rate = 0;  // bytes per second; 0 until known
    bool waited = false;    // the engine has waited for room since the last window
    bool ask_again = false;
    bool image_read = false;  // an earlier upgrade run consumed the stream; also read by Start under lock
    int unanswered = 0;
    std::optional<std::uint64_t> image_bytes;  // written by Start under lock, read by the worker
    std::uint8_t status_seen = 0;              // every status bit reported in this run
    std::chrono::steady_clock::time_point last_progress;

    std::thread worker;  // started by FirmwareUpgrade's constructor once Impl is whole
};

bool FirmwareUpgrade::Impl::Start(bool verify) {
    const QELController& controller = system.Controller();
    const QELSynthesiser& synthesiser = system.Synthesiser();
    if (!controller.IsValid() || !synthesiser.IsValid() || !synthesiser.Capabilities().RemoteUpgrade) return false;
    IConnectionManager* manager = Manager();
    if (!manager->IsOpen().load()) return false;

    // The worker holds the lock for a whole run, so a run in progress refuses
    // the start here without waiting. The lock is also held for moments by a
    // worker that is not running anything: at construction, and between the
    // end of a run (done already visible) and its next wait. The lock comes
    // free at once then, so wait for it rather than refuse a start that
    // nothing prevents. (try_lock of std::mutex reports no failure other
    // than "held".)
    const auto run_in_progress = [this] { return busy.load() && !done.load(); };
    if (run_in_progress()) return false;
    std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        if (run_in_progress()) return false;
        guard.lock();
    }
    // Under the lock busy means a start was accepted and its run not yet begun.
    if (busy.load()) return false;

    if (!verify) {
        image_bytes = MeasureImage();
        const std::uint32_t device_size = ReadImageSize();
        // A device that takes fewer bytes than the image holds would program
        // the head of it and report success: refuse before anything is erased.
        if (device_size != 0 && image_bytes && *image_bytes > device_size) {
            SetFault("the device takes an image of " + std::to_string(device_size) + " bytes, but the image holds " +
                     std::to_string(*image_bytes) + " bytes of data");
            return false;
        }
        total.store(device_size);
        transferred.store(0);
    }
    SetFault({});
    done.store(false);
    error.store(false);
    free_space.store(0);
    status.store(0);
    errors.store(0);
    verify_mode = verify;
    start_request = true;
    busy.store(true);
    wake.notify_one();
    return true;
}

void FirmwareUpgrade::Impl::WorkerThread() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        wake.wait(guard, [this] { return start_request || !running; });
        if (!running) {
            busy.store(false);
            return;
        }
        start_request = false;
        try {
            Run();
        } catch (const std::ios_base::failure&) {
            // Rewinding a stream with exceptions enabled failed.
            EndRun(FirmwareUpgradeErrors::StreamError);
        } catch (const std::exception&) {
            // Device I/O does not throw; should memory run out, the run still
            // ends as a failure rather than taking the process down.
            EndRun(errors.load());
        }
        { std::lock_guard<std::mutex> end_guard(end_mutex); }
        ended.notify_all();
        busy.store(false);
    }
}

std::optional<std::uint64_t> FirmwareUpgrade::Impl::MeasureImage() {
    if (data != nullptr) return data->Size();
    std::istream& image = *this->image;
    // An earlier run read the stream to its end; this one starts from the
    // top, and so does its measure.
    if (image_read) {
        image.clear();
        image.seekg(0);
    }
    const std::ios_base::iostate state = image.rdstate();
    if (state != std::ios_base::goodbit) return std::nullopt;
    try {
        const std::istream::pos_type start = image.tellg();
        if (start == std::istream::pos_type(-1)) {
            image.clear(state);  // a pipe: it cannot be read twice
            return std::nullopt;
        }
        const McsImageCheckResult check = CheckMcsImage(image);
        image.clear();
        image.seekg(start);
        if (image.fail()) return std::nullopt;
        // A malformed image is the run's to refuse, at the line it fails on.
        if (!check) return std::nullopt;
        return check.data_bytes;
    } catch (const std::ios_base::failure&) {
        // The run reads the stream's state and ends with StreamError.
        return std::nullopt;
    }
}

bool FirmwareUpgrade::Impl::RunAccomplished() const {
    if (verify_mode) return (status_seen & FirmwareUpgradeStatus::VerifyOk) != 0;
    if ((status_seen & FirmwareUpgradeStatus::ProgramOk) == 0) return false;
    // Zero blocks after the image count in transferred, the image's own bytes
    // come first: reaching its size means every byte of it went out.
    return !image_bytes || transferred.load() >= *image_bytes;
}

bool FirmwareUpgrade::Impl::Stalled(bool programming) {
    const auto limit = programming ? stall_limit : stall_limit * kStallFactorOutsideProgramming;
    if (std::chrono::steady_clock::now() - last_progress <= limit) return false;
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count() / 1000.0;
    std::string text = std::to_string(seconds);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    SetFault(std::string("the device made no progress for ") + text + " s" +
             (programming ? " (no room for data in its buffer)" : ""));
    EndRun(WithTimedOut());
    return true;
}

void FirmwareUpgrade::Impl::SetFault(std::string text) {
    std::lock_guard<std::mutex> guard(fault_mutex);
    fault = std::move(text);
}

void FirmwareUpgrade::Impl::Run() {
    unanswered = 0;
    status_seen = 0;
    largest_free = 0;
    window_sent.reset();
    window_left = 0;
    drain_rate = 0;
    waited = false;
    ask_again = false;
    last_progress = std::chrono::steady_clock::now();
    if (!verify_mode) {
        reader.Reset();
        // A second upgrade run on the same stream starts again from the top.
        if (image_read && image != nullptr) {
            image->clear();
            image->seekg(0);
        }
        image_read = true;
    }

    SendCommand(FirmwareUpgradeCommand::Clear);
    SendCommand(verify_mode ? FirmwareUpgradeCommand::Verify : FirmwareUpgradeCommand::Upgrade);

    while (!Ended()) {
        if (!Manager()->IsOpen().load()) {
            EndRun(WithTimedOut());
            break;
        }
        const bool programming = !verify_mode && FirmwareUpgradeStatus{status.load()}.InProgrammingPhase();
        if (Stalled(programming)) break;
        // A verify-only run never feeds data, whatever the device reports.
        if (!programming) {
            if (CountUnanswered(PollStatus())) break;
            // Pace of the status poll while the controller works on its own;
            // a poll that ended the run leaves nothing to wait for.
            if (!Ended()) std::this_thread::sleep_for(kStatusPollPeriod);
            continue;
        }
        if (free_space.load() < kMaxBlock || ask_again) {
            ask_again = false;
            bool status_answered = false;
            bool space_answered = false;
            PollStatusAndFreeSpace(status_answered, space_answered);
            if (CountUnanswered(status_answered)) break;
            if (CountUnanswered(space_answered)) break;
            // The device may have left the programming phase or ended the run.
            if (Ended() || !FirmwareUpgradeStatus{status.load()}.InProgrammingPhase()) continue;
            NoteDrained();
            // Most of the buffer still full: wait for more rather than send
            // into the few bytes it drained meanwhile; once per window, so
            // that a device that never frees that much of what it once reported
            // still gets its data.
            if (!waited) {
                if (const auto wait = UntilMostlyFree(free_space.load());
                    wait > std::chrono::steady_clock::duration::zero()) {
                    std::this_thread::sleep_for(wait);
                    waited = true;
                    ask_again = true;
                    continue;
                }
            }
        }
        std::size_t free = free_space.load();
        if (std::min(free, kMaxBlock) / kBlockGranule == 0) {
            // The device's buffer is full: give it a poll period to program
            // before asking again, rather than asking as fast as it answers.
            std::this_thread::sleep_for(kStatusPollPeriod);
            continue;
        }
        if (reader.StreamFailed()) {
            EndRun(FirmwareUpgradeErrors::StreamError);
            break;
        }
        // Every block the free space takes is made first and then handed to
        // the manager back to back, so that its sender writes the window in
        // a batch or two. Made and sent one at a time, the blocks of a device
        // that drains slowly (a window per status poll) each woke the
        // sender, the receiver and the parser on their own: several times
        // the CPU per byte, which adds up over many systems at once.
        window.clear();
        bool stream_failed = false;
        for (;;) {
            const std::size_t size = std::min(free, kMaxBlock) / kBlockGranule * kBlockGranule;
            if (size == 0) break;
            if (reader.Fill(block, size) != McsBlockReader::Result::Ok) {
                stream_failed = true;
                break;
            }
            window.emplace_back(kUpgradeReportType, HostReport::Write, kDataAddress);
            window.back().SetPayload(block);
            free -= size;
        }
        bool sent_all = true;
        for (const HostReport& report : window) {
            if (Manager()->Send(report) < 0) {
                sent_all = false;
                break;
            }
            transferred.fetch_add(static_cast<std::uint32_t>(report.DATA.size()));
            last_progress = std::chrono::steady_clock::now();
        }
        window_left = free;
        window_sent = std::chrono::steady_clock::now();
        waited = false;
        if (!sent_all) {
            // The connection closed under the run: the rest never left.
            EndRun(WithTimedOut());
            break;
        }
        if (stream_failed) {
            EndRun(FirmwareUpgradeErrors::StreamError);
            break;
        }
        free_space.store(static_cast<std::uint16_t>(free));
        // The next question comes when most of the buffer should be free
        // again, so that one round trip brings the next window.
        if (const auto wait = UntilMostlyFree(free); wait > std::chrono::steady_clock::duration::zero()) {
            std::this_thread::sleep_for(wait);
            waited = true;
        }
    }

    SendCommand(FirmwareUpgradeCommand::Clear);
    // An error ends the run even when the device never reported done.
    done.store(true);
}

void FirmwareUpgrade::Impl::NoteDrained() {
    const std::size_t reported = free_space.load();
    largest_free = std::max(largest_free, reported);
    if (!window_sent || reported <= window_left) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *window_sent).count();
    if (seconds > 0) drain_rate = static_cast<double>(reported - window_left) / seconds;
}

std::chrono::steady_clock::duration FirmwareUpgrade::Impl::UntilMostlyFree(std::size_t free) const {
    const std::size_t wanted = largest_free * 3 / 4;
    if (free >= wanted || drain_rate <= 0) return {};
    const std::chrono::duration<double> wait(static_cast<double>(wanted - free) / drain_rate);
    // A device that drains that fast keeps the engine busy anyway, and a
    // sleep that short costs more than the question it saves.
    if (wait < kShortestPacingWait) return {};
    if (wait >= kStatusPollPeriod) return kStatusPollPeriod;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
}

void FirmwareUpgrade::Impl::SendCommand(FirmwareUpgradeCommand command) {
    HostReport report(kUpgradeReportType, HostReport::Write, kCommandAddress);
    report.SetPayload({static_cast<std::uint8_t>(command)});
    Manager()->Send(report);
}

bool FirmwareUpgrade::Impl::PollStatus() {
    return TakeStatus(Manager()->SendAndWait(ReadRequest(kStatusAddress, 4)));
}

void FirmwareUpgrade::Impl::PollStatusAndFreeSpace(bool& status_answered, bool& space_answered) {
    IConnectionManager* manager = Manager();
    const int poll = manager->Send(ReadRequest(kStatusAddress, 4));
    const DeviceReport space = manager->SendAndWait(ReadRequest(kFreeSpaceAddress, 2));
    // Events of the poll first, then the free space, as one after the other.
    status_answered = TakeStatus(poll >= 0 ? manager->Response(poll) : DeviceReport{});
    space_answered = TakeFreeSpace(space);
}

bool FirmwareUpgrade::Impl::TakeStatus(const DeviceReport& response) {
    if (!IsGood(response) || response.DATA.size() < 4) return false;

    const bool device_done = response.DATA[0] != 0;
    const std::uint8_t new_status = response.DATA[2];
    std::uint8_t new_errors = response.DATA[3];
    bool device_error = response.DATA[1] != 0 || new_errors != 0;
    status_seen |= new_status;
    if (new_status != status.load()) last_progress = std::chrono::steady_clock::now();
    // "Done" without the stage that shows the work was done is a failure,
    // not a success: the flash may hold nothing, or only part of the image.
    bool unaccomplished = false;
    if (device_done && !device_error && !RunAccomplished()) {
        unaccomplished = true;
        device_error = true;
        if (!verify_mode) new_errors |= FirmwareUpgradeErrors::ProgramError;
        SetFault(verify_mode ? "the device reported done without Verify OK"
                 : (status_seen & FirmwareUpgradeStatus::ProgramOk) == 0
                     ? "the device reported done without Program OK; the image was not written"
                     : "the device reported done before the whole image was sent");
    }

    const std::uint8_t old_status = status.exchange(new_status);
    errors.store(new_errors);
    const bool was_error = error.exchange(device_error);
    const bool was_done = done.load();

    const std::uint8_t changed = old_status ^ new_status;
    for (int bit = 0; bit < 8; ++bit) {
        if ((changed >> bit) & 1) trigger.Notify(owner, FirmwareUpgradeEvent::ForStatusBit(bit), 0);
    }
    if (device_error && !was_error) trigger.Notify(owner, FirmwareUpgradeEvent::Error, 0);
    if (device_done && !was_done && !unaccomplished) trigger.Notify(owner, FirmwareUpgradeEvent::Done, 0);
    // Last, after every event: whoever sees done may unsubscribe at once.
    done.store(device_done);
    return true;
}

bool FirmwareUpgrade::Impl::TakeFreeSpace(const DeviceReport& response) {
    if (!IsGood(response) || response.DATA.size() < 2) return false;
    free_space.store(response.PayloadWord());
    return true;
}

std::uint32_t FirmwareUpgrade::Impl::ReadImageSize() {
    const DeviceReport response = Manager()->SendAndWait(ReadRequest(kImageSizeAddress, 4));
    return IsGood(response) ? response.PayloadDword() : 0;
}

bool FirmwareUpgrade::Impl::CountUnanswered(bool answered) {
    if (answered) {
        unanswered = 0;
        return false;
    }
    if (++unanswered < unanswered_limit) return false;
    EndRun(WithTimedOut());
    return true;
}

void FirmwareUpgrade::Impl::EndRun(std::uint8_t error_bits) {
    errors.store(error_bits);
    error.store(true);
    done.store(true);
}

// --- FirmwareUpgrade --------------------------------------------------------

FirmwareUpgrade::FirmwareUpgrade(IConnectionManager& connection, const QELSystem& system, std::istream& image,
                                 int unanswered_limit, std::chrono::milliseconds stall_limit)
    : impl_(std::make_unique<Impl>(this, connection, system, &image, nullptr, unanswered_limit, stall_limit)) {
    impl_->worker = std::thread([impl = impl_.get()] { impl->WorkerThread(); });
}

FirmwareUpgrade::FirmwareUpgrade(IConnectionManager& connection, const QELSystem& system, const McsImageData& image,
                                 int unanswered_limit, std::chrono::milliseconds stall_limit)
    : impl_(std::make_unique<Impl>(this, connection, system, nullptr, &image, unanswered_limit, stall_limit)) {
    impl_->worker = std::thread([impl = impl_.get()] { impl->WorkerThread(); });
}

FirmwareUpgrade::~FirmwareUpgrade() {
    {
        // Blocks while a run is in progress: the run is never cut short.
        std::lock_guard<std::mutex> guard(impl_->lock);
        impl_->running = false;
    }
    impl_->wake.notify_all();
    impl_->worker.join();
}

bool FirmwareUpgrade::StartUpgrade() {
    return impl_->Start(false);
}
bool FirmwareUpgrade::StartVerify() {
    return impl_->Start(true);
}

bool FirmwareUpgrade::Subscribe(int event, IEventHandler* handler) {
    return impl_->trigger.Subscribe(event, handler);
}
void FirmwareUpgrade::Unsubscribe(int event, IEventHandler* handler) {
    impl_->trigger.Unsubscribe(event, handler);
}

bool FirmwareUpgrade::WaitUntilEnded(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> guard(impl_->end_mutex);
    return impl_->ended.wait_for(guard, bound, [this] { return impl_->Ended(); });
}

bool FirmwareUpgrade::IsDone() const {
    return impl_->done.load();
}
bool FirmwareUpgrade::HasError() const {
    return impl_->error.load();
}
FirmwareUpgradeStatus FirmwareUpgrade::GetStatus() const {
    return {impl_->status.load()};
}
FirmwareUpgradeErrors FirmwareUpgrade::GetErrors() const {
    return {impl_->errors.load()};
}
std::string FirmwareUpgrade::FaultText() const {
    std::lock_guard<std::mutex> guard(impl_->fault_mutex);
    return impl_->fault;
}
std::uint32_t FirmwareUpgrade::BytesTransferred() const {
    return impl_->transferred.load();
}
std::uint32_t FirmwareUpgrade::TotalBytes() const {
    const std::uint32_t value = impl_->total.load();
    return value == 0 ? kDefaultTotalBytes : value;
}

}  // namespace Qel
