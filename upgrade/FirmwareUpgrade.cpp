#include "upgrade/FirmwareUpgrade.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <ios>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "messaging/IConnectionManager.h"
#include "messaging/IOReport.h"
#include "records/QELSystem.h"
#include "upgrade/McsBlockReader.h"
#include "upgrade/McsImageCheck.h"
#include "upgrade/McsImageData.h"
#include "upgrade/WindowPacer.h"

namespace Qel {
namespace {

using Clock = std::chrono::steady_clock;
using RunPhase = FirmwareUpgradePhase;

constexpr int kUpgradeReportType = 0x20;
constexpr std::uint16_t kCommandAddress = 0;
constexpr std::uint16_t kStatusAddress = 0;
constexpr std::uint16_t kDataAddress = 1;
constexpr std::uint16_t kFreeSpaceAddress = 1;
constexpr std::uint16_t kImageSizeAddress = 2;

constexpr std::size_t kMaxBlock = WindowPacer::kMaxBlock;
constexpr std::size_t kBlockGranule = WindowPacer::kBlockGranule;
constexpr auto kStatusPollPeriod = std::chrono::milliseconds(25);
// The longest a wait for the controller goes without looking for a cancel.
constexpr auto kAwaitSlice = std::chrono::milliseconds(50);
constexpr auto kProgressPeriod = std::chrono::milliseconds(100);
// Outside the programming phase the controller works on its own (erase,
// verify), which takes longer than feeding it: it gets this many times the
// stall limit before a run without a status change counts as stuck.
constexpr int kStallFactorOutsideProgramming = 4;
// A start that finds the last run left with only its closing command waits
// this long at most for it (one queued report: moments).
constexpr auto kClosingBound = std::chrono::seconds(5);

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

std::string Seconds(std::chrono::milliseconds limit) {
    std::string text = std::to_string(static_cast<double>(limit.count()) / 1000.0);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

const char* PhaseName(FirmwareUpgradePhase phase) {
    switch (phase) {
        case RunPhase::Idle:
            return "idle";
        case RunPhase::Preparing:
            return "preparing";
        case RunPhase::Programming:
            return "programming";
        case RunPhase::Verifying:
            return "verifying";
        case RunPhase::Closing:
            break;
    }
    return "closing";
}

struct FirmwareUpgrade::Impl {
    enum class RunState {
        Idle,      // no run: the worker waits
        Starting,  // a Start is reading the image size on its caller's thread
        Accepted,  // started, the worker not yet woken
        Running,   // the worker runs it
    };

    // Exactly one of `image_` (MCS text) and `data_` (decoded data) is given.
    Impl(FirmwareUpgrade* owner_, IConnectionManager& connection_, const QELSystem& system_, std::istream* image_,
         const McsImageData* data_, int unanswered_limit_, std::chrono::milliseconds stall_limit_,
         std::chrono::milliseconds reply_timeout_)
        : connection(connection_),
          system(system_),
          image(image_),
          data(data_),
          owner(owner_),
          unanswered_limit(std::max(1, unanswered_limit_)),
          stall_limit(std::max(stall_limit_, std::chrono::milliseconds(1))),
          answer_bound(reply_timeout_ * 2 + std::chrono::seconds(1)),
          reader(data_ != nullptr ? McsBlockReader(*data_) : McsBlockReader(*image_)),
          pacer(reply_timeout_) {
        block.reserve(kMaxBlock);
    }

    // --- Owner's thread ---
    bool Start(bool verify);
    // The data bytes of the image: decoded data knows them; a stream is read
    // ahead and rewound, which only a seekable one allows (empty otherwise).
    std::optional<std::uint64_t> MeasureImage();
    std::uint32_t ReadImageSize();

    // --- Worker ---
    void WorkerThread();
    // One run from its opening commands to its closing one.
    void Run();
    // One step of the phase the run is in; the phase to go on in (Closing
    // once the run has ended).
    RunPhase Step(RunPhase phase);
    // Preparing and Verifying: one status poll, then the poll period.
    void Poll();
    // Programming: asks for status and free space when the pacer says so,
    // else sends one window.
    void Feed();
    // The phase the controller's status puts the run in.
    RunPhase PhaseNow() const;

    // Device messages. A nullopt result: the run was cancelled meanwhile.
    void SendCommand(FirmwareUpgradeCommand command);
    std::optional<bool> PollStatus();
    // The status poll and the free-space read of the programming phase, the
    // read queued right behind the poll: the device answers in order, so once
    // the read's answer is in the poll's is too, and the pair costs one round
    // trip instead of two. Each result is what the request alone would give.
    std::optional<std::pair<bool, bool>> PollStatusAndFreeSpace();
    // Waits for message `id` to end, in slices, looking for a cancel between
    // them (and raising progress when `worker_side`); bounded by
    // `answer_bound` should the connection never end it.
    std::optional<DeviceReport> AwaitAnswer(int id, bool worker_side);
    // Apply one answer (events, flags, free space); false when it is not usable.
    bool TakeStatus(const DeviceReport& response);
    bool TakeFreeSpace(const DeviceReport& response);
    // Sleeps up to `wait`, less when a cancel comes.
    void Pause(Clock::duration wait);

    // A device that reports done without the stage that proves the run's
    // work (ProgramOk after the whole image, or VerifyOk) has not done it.
    bool RunAccomplished() const;
    // True (and the run ended with TimedOut) when neither a block went out
    // nor the status changed for too long.
    bool Stalled(bool programming);
    // Counts an exchange without a usable answer; true when the run must end.
    bool CountUnanswered(bool answered);
    // Ends the run from the host side (no event): bits, error, then done.
    void EndRun(std::uint8_t error_bits);
    void EndCancelled(RunPhase phase);
    std::uint8_t WithTimedOut() const {
        return static_cast<std::uint8_t>(errors_now | FirmwareUpgradeErrors::TimedOut);
    }
    bool CancelRequested() const {
        std::lock_guard<std::mutex> guard(mutex);
        return cancel_requested;
    }
    void SetFault(std::string text) {
        std::lock_guard<std::mutex> guard(mutex);
        fault = std::move(text);
    }
    // Raises a progress sample when one is due in the programming phase.
    void ReportProgress();
    void EnteredPhase(RunPhase phase);

    IConnectionManager& connection;
    const QELSystem& system;
    std::istream* const image;       // MCS text, or
    const McsImageData* const data;  // the decoded data of a checked image
    FirmwareUpgradeEventTrigger trigger;
    ProgressHandler progress_handler;  // set by the owner while no run is in progress
    FirmwareUpgrade* const owner;
    const int unanswered_limit;
    const std::chrono::milliseconds stall_limit;
    const std::chrono::milliseconds answer_bound;

    mutable std::mutex mutex;
    // A run was accepted, cancelled or has ended; shutdown.
    mutable std::condition_variable changed;
    // Guarded by mutex: the run's state and requests...
    RunState run = RunState::Idle;
    bool shutting_down = false;
    bool cancel_requested = false;
    bool verify_mode = false;
    std::optional<std::uint64_t> image_bytes;
    std::uint64_t lost_at_start = 0;
    // ... and everything the accessors read.
    bool done = false;
    bool error = false;
    bool cancelled = false;
    RunPhase phase = RunPhase::Idle;
    std::uint8_t status = 0;
    std::uint8_t errors = 0;
    std::uint32_t transferred = 0;
    std::uint32_t total = 0;
    std::string fault;  // the host's reason for an error or refusal
    std::uint64_t answers_lost = 0;

    // Touched only by whoever holds the run: Start while it is starting, the
    // worker while it runs.
    bool image_read = false;  // an earlier upgrade run consumed the stream

    // Worker-only state, copies of the guarded fields included.
    McsBlockReader reader;
    WindowPacer pacer;
    std::vector<std::uint8_t> block;
    std::vector<HostReport> window;  // the data reports of one window
    bool verify = false;
    std::optional<std::uint64_t> image_size;  // of this run's image, when known
    std::uint32_t total_now = 0;
    std::uint32_t transferred_now = 0;
    std::uint8_t status_now = 0;
    std::uint8_t errors_now = 0;
    bool ended = false;           // done or error set
    std::uint8_t status_seen = 0;  // every status bit reported in this run
    std::size_t free_space = 0;   // as last reported, less what was sent since
    int unanswered = 0;
    Clock::time_point last_progress;
    // Progress of the programming phase: when it began, the bytes sent by
    // then and when the next sample is due.
    std::optional<Clock::time_point> programming_since;
    std::uint32_t programming_bytes = 0;
    Clock::time_point next_progress;

    std::thread worker;  // started by FirmwareUpgrade's constructor once Impl is whole
};

// --- Starting -----------------------------------------------------------------

bool FirmwareUpgrade::Impl::Start(bool verify_run) {
    const QELController& controller = system.Controller();
    const QELSynthesiser& synthesiser = system.Synthesiser();
    if (!controller.IsValid() || !synthesiser.IsValid() || !synthesiser.Capabilities().RemoteUpgrade) return false;
    if (!connection.IsOpen().load()) return false;
    // A handler on the worker: its own run is in progress.
    if (std::this_thread::get_id() == worker.get_id()) return false;
    const std::uint64_t lost = connection.LostAnswers();
    {
        std::unique_lock<std::mutex> lock(mutex);
        // A run whose done or error is set has only its closing command left:
        // nothing prevents the next start, so wait for it rather than refuse.
        if (run == RunState::Running && (done || error)) {
            changed.wait_for(lock, kClosingBound, [this] { return run != RunState::Running; });
        }
        if (run != RunState::Idle) return false;
        run = RunState::Starting;
        cancel_requested = false;
    }

    std::optional<std::uint64_t> bytes;
    std::uint32_t device_size = 0;
    if (!verify_run) {
        bytes = MeasureImage();
        device_size = ReadImageSize();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A device that takes fewer bytes than the image holds would program the
    // head of it and report success: refuse before anything is erased.
    if (!verify_run && device_size != 0 && bytes && *bytes > device_size) {
        fault = "the device takes an image of " + std::to_string(device_size) + " bytes, but the image holds " +
                std::to_string(*bytes) + " bytes of data";
        run = RunState::Idle;
        changed.notify_all();
        return false;
    }
    if (!verify_run) {
        total = device_size;
        transferred = 0;
        image_bytes = bytes;
    }
    fault.clear();
    done = false;
    error = false;
    cancelled = false;
    status = 0;
    errors = 0;
    answers_lost = 0;
    lost_at_start = lost;
    verify_mode = verify_run;
    run = RunState::Accepted;
    changed.notify_all();
    return true;
}

std::optional<std::uint64_t> FirmwareUpgrade::Impl::MeasureImage() {
    if (data != nullptr) return data->Size();
    std::istream& stream = *image;
    // An earlier run read the stream to its end; this one starts from the
    // top, and so does its measure.
    if (image_read) {
        stream.clear();
        stream.seekg(0);
    }
    const std::ios_base::iostate state = stream.rdstate();
    if (state != std::ios_base::goodbit) return std::nullopt;
    try {
        const std::istream::pos_type start = stream.tellg();
        if (start == std::istream::pos_type(-1)) {
            stream.clear(state);  // a pipe: it cannot be read twice
            return std::nullopt;
        }
        const McsImageCheckResult check = CheckMcsImage(stream);
        stream.clear();
        stream.seekg(start);
        if (stream.fail()) return std::nullopt;
        // A malformed image is the run's to refuse, at the line it fails on.
        if (!check) return std::nullopt;
        return check.data_bytes;
    } catch (const std::ios_base::failure&) {
        // The run reads the stream's state and ends with StreamError.
        return std::nullopt;
    }
}

std::uint32_t FirmwareUpgrade::Impl::ReadImageSize() {
    const int id = connection.Send(ReadRequest(kImageSizeAddress, 4));
    const std::optional<DeviceReport> response = AwaitAnswer(id, false);
    return response && IsGood(*response) ? response->PayloadDword() : 0;
}

// --- The run ------------------------------------------------------------------

void FirmwareUpgrade::Impl::WorkerThread() {
    pthread_setname_np(pthread_self(), "qel-upgrade");
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return run == RunState::Accepted || shutting_down; });
        // An accepted run not yet begun has sent nothing: it is dropped.
        if (shutting_down) return;
        run = RunState::Running;
        verify = verify_mode;
        image_size = image_bytes;
        total_now = total;
        transferred_now = transferred;
        lock.unlock();
        try {
            Run();
        } catch (const std::ios_base::failure&) {
            // Rewinding a stream with exceptions enabled failed.
            EndRun(FirmwareUpgradeErrors::StreamError);
        } catch (const std::exception&) {
            // Device I/O does not throw; should memory run out, the run still
            // ends as a failure rather than taking the process down.
            EndRun(errors_now);
        }
        const std::uint64_t lost = connection.LostAnswers();
        lock.lock();
        answers_lost = lost >= lost_at_start ? lost - lost_at_start : lost;
        run = RunState::Idle;
        changed.notify_all();
    }
}

void FirmwareUpgrade::Impl::Run() {
    unanswered = 0;
    status_seen = 0;
    status_now = 0;
    errors_now = 0;
    ended = false;
    free_space = 0;
    programming_since.reset();
    pacer.Reset();
    last_progress = Clock::now();
    if (!verify) {
        reader.Reset();
        // A second upgrade run on the same stream starts again from the top.
        if (image_read && image != nullptr) {
            image->clear();
            image->seekg(0);
        }
        image_read = true;
    }

    // A run cancelled before it began tells the controller nothing but the
    // closing Clear.
    if (!CancelRequested()) {
        SendCommand(FirmwareUpgradeCommand::Clear);
        SendCommand(verify ? FirmwareUpgradeCommand::Verify : FirmwareUpgradeCommand::Upgrade);
        pacer.Sent(2, Clock::now());
    }
    RunPhase current = verify ? RunPhase::Verifying : RunPhase::Preparing;
    EnteredPhase(current);
    for (;;) {
        const RunPhase next = Step(current);
        if (next == RunPhase::Closing) break;
        if (next != current) EnteredPhase(next);
        current = next;
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        phase = RunPhase::Closing;
    }
    SendCommand(FirmwareUpgradeCommand::Clear);
    std::lock_guard<std::mutex> guard(mutex);
    // An error ends the run even when the device never reported done.
    done = true;
    phase = current;
}

FirmwareUpgradePhase FirmwareUpgrade::Impl::Step(RunPhase current) {
    if (ended) return RunPhase::Closing;
    if (CancelRequested()) {
        EndCancelled(current);
        return RunPhase::Closing;
    }
    if (!connection.IsOpen().load()) {
        EndRun(WithTimedOut());
        return RunPhase::Closing;
    }
    if (Stalled(current == RunPhase::Programming)) return RunPhase::Closing;
    if (current == RunPhase::Programming) {
        Feed();
    } else {
        Poll();
    }
    return ended ? RunPhase::Closing : PhaseNow();
}

FirmwareUpgradePhase FirmwareUpgrade::Impl::PhaseNow() const {
    // A verify-only run never feeds data, whatever the device reports.
    if (verify) return RunPhase::Verifying;
    if (FirmwareUpgradeStatus{status_now}.InProgrammingPhase()) return RunPhase::Programming;
    return (status_seen & FirmwareUpgradeStatus::ProgramOk) != 0 ? RunPhase::Verifying : RunPhase::Preparing;
}

void FirmwareUpgrade::Impl::EnteredPhase(RunPhase entered) {
    {
        std::lock_guard<std::mutex> guard(mutex);
        phase = entered;
    }
    if (entered == RunPhase::Programming) {
        programming_since = Clock::now();
        programming_bytes = transferred_now;
        next_progress = *programming_since + kProgressPeriod;
    } else {
        programming_since.reset();
    }
}

void FirmwareUpgrade::Impl::Poll() {
    const std::optional<bool> answered = PollStatus();
    if (!answered || CountUnanswered(*answered)) return;
    // Pace of the status poll while the controller works on its own; a poll
    // that ended the run leaves nothing to wait for.
    if (!ended) Pause(kStatusPollPeriod);
}

void FirmwareUpgrade::Impl::Feed() {
    ReportProgress();
    if (pacer.MustAsk(free_space)) {
        const std::optional<std::pair<bool, bool>> answered = PollStatusAndFreeSpace();
        if (!answered || CountUnanswered(answered->first) || CountUnanswered(answered->second)) return;
        // The device may have left the programming phase or ended the run.
        if (ended || !FirmwareUpgradeStatus{status_now}.InProgrammingPhase()) return;
        const Clock::duration wait = pacer.FreeSpaceReported(free_space, Clock::now());
        if (wait > Clock::duration::zero()) {
            Pause(wait);
            return;
        }
    }
    if (std::min(free_space, kMaxBlock) / kBlockGranule == 0) {
        // The device's buffer is full: give it a poll period to program
        // before asking again, rather than asking as fast as it answers.
        Pause(kStatusPollPeriod);
        return;
    }
    if (reader.StreamFailed()) {
        EndRun(FirmwareUpgradeErrors::StreamError);
        return;
    }
    // Every block of the window is made first and then handed to the
    // connection as one batch, written in one go: made and sent one at a
    // time, the blocks of a device that drains slowly (a window per status
    // poll) each woke every thread of the connection on their own, several
    // times the CPU per byte, which adds up over many systems at once.
    const std::size_t most = pacer.ReportsPerWindow().value_or(std::numeric_limits<std::size_t>::max());
    std::size_t free = free_space;
    std::uint32_t bytes = 0;
    bool stream_failed = false;
    window.clear();
    while (window.size() < most) {
        const std::size_t size = std::min(free, kMaxBlock) / kBlockGranule * kBlockGranule;
        if (size == 0) break;
        if (reader.Fill(block, size) != McsBlockReader::Result::Ok) {
            stream_failed = true;
            break;
        }
        window.emplace_back(kUpgradeReportType, HostReport::Write, kDataAddress);
        window.back().SetPayload(block);
        free -= size;
        bytes += static_cast<std::uint32_t>(size);
    }
    if (!window.empty()) {
        if (!connection.SendBatch(window)) {
            // The connection closed under the run: nothing of it left.
            EndRun(WithTimedOut());
            return;
        }
        transferred_now += bytes;
        last_progress = Clock::now();
        std::lock_guard<std::mutex> guard(mutex);
        transferred = transferred_now;
    }
    if (stream_failed) {
        EndRun(FirmwareUpgradeErrors::StreamError);
        return;
    }
    free_space = free;
    const Clock::duration wait = pacer.WindowSent(window.size(), free, Clock::now());
    if (wait > Clock::duration::zero()) Pause(wait);
}

// --- Device messages ----------------------------------------------------------

void FirmwareUpgrade::Impl::SendCommand(FirmwareUpgradeCommand command) {
    HostReport report(kUpgradeReportType, HostReport::Write, kCommandAddress);
    report.SetPayload({static_cast<std::uint8_t>(command)});
    connection.Send(report);
}

std::optional<bool> FirmwareUpgrade::Impl::PollStatus() {
    const Clock::time_point sent = Clock::now();
    const int id = connection.Send(ReadRequest(kStatusAddress, 4));
    const std::optional<DeviceReport> response = AwaitAnswer(id, true);
    if (!response) return std::nullopt;
    if (IsGood(*response)) {
        pacer.Answered(1, sent, Clock::now());
    } else {
        pacer.NoAnswer();
    }
    return TakeStatus(*response);
}

std::optional<std::pair<bool, bool>> FirmwareUpgrade::Impl::PollStatusAndFreeSpace() {
    const Clock::time_point sent = Clock::now();
    const int poll = connection.Send(ReadRequest(kStatusAddress, 4));
    const int space = connection.Send(ReadRequest(kFreeSpaceAddress, 2));
    const std::optional<DeviceReport> space_answer = AwaitAnswer(space, true);
    if (!space_answer) return std::nullopt;
    const Clock::time_point answered = Clock::now();
    const std::optional<DeviceReport> poll_answer = AwaitAnswer(poll, true);
    if (!poll_answer) return std::nullopt;
    if (IsGood(*space_answer)) {
        pacer.Answered(2, sent, answered);
    } else {
        pacer.NoAnswer();
    }
    // Events of the poll first, then the free space, as one after the other.
    const bool status_answered = TakeStatus(*poll_answer);
    const bool space_answered = TakeFreeSpace(*space_answer);
    return std::pair<bool, bool>{status_answered, space_answered};
}

std::optional<DeviceReport> FirmwareUpgrade::Impl::AwaitAnswer(int id, bool worker_side) {
    const Clock::time_point give_up = Clock::now() + answer_bound;
    for (;;) {
        if (std::optional<DeviceReport> response = connection.Await(id, kAwaitSlice)) return response;
        if (CancelRequested()) return std::nullopt;
        if (worker_side) ReportProgress();
        // The connection ends every exchange by its response timeout; should
        // one never end, the run still goes on, as without an answer.
        if (Clock::now() > give_up) return DeviceReport{};
    }
}

bool FirmwareUpgrade::Impl::TakeStatus(const DeviceReport& response) {
    if (!IsGood(response) || response.DATA.size() < 4) return false;

    const bool device_done = response.DATA[0] != 0;
    const std::uint8_t new_status = response.DATA[2];
    std::uint8_t new_errors = response.DATA[3];
    bool device_error = response.DATA[1] != 0 || new_errors != 0;
    status_seen |= new_status;
    if (new_status != status_now) last_progress = Clock::now();
    // "Done" without the stage that shows the work was done is a failure,
    // not a success: the flash may hold nothing, or only part of the image.
    bool unaccomplished = false;
    if (device_done && !device_error && !RunAccomplished()) {
        unaccomplished = true;
        device_error = true;
        if (!verify) new_errors |= FirmwareUpgradeErrors::ProgramError;
    }

    std::uint8_t old_status = 0;
    bool was_error = false;
    bool was_done = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        old_status = status;
        status = new_status;
        errors = new_errors;
        was_error = error;
        error = device_error;
        was_done = done;
        if (unaccomplished) {
            fault = verify ? "the device reported done without Verify OK"
                    : (status_seen & FirmwareUpgradeStatus::ProgramOk) == 0
                        ? "the device reported done without Program OK; the image was not written"
                        : "the device reported done before the whole image was sent";
        }
    }
    status_now = new_status;
    errors_now = new_errors;

    const std::uint8_t changed_bits = old_status ^ new_status;
    for (int bit = 0; bit < 8; ++bit) {
        if ((changed_bits >> bit) & 1) trigger.Notify(owner, FirmwareUpgradeEvent::ForStatusBit(bit), 0);
    }
    if (device_error && !was_error) trigger.Notify(owner, FirmwareUpgradeEvent::Error, 0);
    if (device_done && !was_done && !unaccomplished) trigger.Notify(owner, FirmwareUpgradeEvent::Done, 0);
    // Last, after every event: whoever sees done may unsubscribe at once.
    {
        std::lock_guard<std::mutex> guard(mutex);
        done = device_done;
    }
    ended = device_done || device_error;
    return true;
}

bool FirmwareUpgrade::Impl::TakeFreeSpace(const DeviceReport& response) {
    if (!IsGood(response) || response.DATA.size() < 2) return false;
    free_space = response.PayloadWord();
    return true;
}

void FirmwareUpgrade::Impl::Pause(Clock::duration wait) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, wait, [this] { return cancel_requested; });
}

// --- Outcomes -----------------------------------------------------------------

bool FirmwareUpgrade::Impl::RunAccomplished() const {
    if (verify) return (status_seen & FirmwareUpgradeStatus::VerifyOk) != 0;
    if ((status_seen & FirmwareUpgradeStatus::ProgramOk) == 0) return false;
    // Zero blocks after the image count in transferred, the image's own bytes
    // come first: reaching its size means every byte of it went out.
    return !image_size || transferred_now >= *image_size;
}

bool FirmwareUpgrade::Impl::Stalled(bool programming) {
    const auto limit = programming ? stall_limit : stall_limit * kStallFactorOutsideProgramming;
    if (Clock::now() - last_progress <= limit) return false;
    SetFault(std::string("the device made no progress for ") + Seconds(limit) + " s" +
             (programming ? " (no room for data in its buffer)" : ""));
    EndRun(WithTimedOut());
    return true;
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
    errors_now = error_bits;
    ended = true;
    std::lock_guard<std::mutex> guard(mutex);
    errors = error_bits;
    error = true;
    done = true;
}

void FirmwareUpgrade::Impl::EndCancelled(RunPhase current) {
    ended = true;
    std::lock_guard<std::mutex> guard(mutex);
    switch (current) {
        case RunPhase::Programming:
            fault = "the run was cancelled while the image was being sent";
            break;
        case RunPhase::Verifying:
            fault = verify ? "the run was cancelled while the controller verified its image"
                           : "the run was cancelled after the image was programmed";
            break;
        default:
            fault = "the run was cancelled before the controller was ready for the image";
            break;
    }
    cancelled = true;
    error = true;
    done = true;
}

void FirmwareUpgrade::Impl::ReportProgress() {
    if (!programming_since || !progress_handler) return;
    const Clock::time_point now = Clock::now();
    if (now < next_progress) return;
    next_progress += kProgressPeriod;
    if (next_progress <= now) next_progress = now + kProgressPeriod;
    FirmwareUpgradeProgress progress;
    progress.bytes = transferred_now;
    progress.total = total_now == 0 ? kDefaultTotalBytes : total_now;
    const double seconds = std::chrono::duration<double>(now - *programming_since).count();
    if (seconds > 0 && transferred_now > programming_bytes) {
        progress.rate = static_cast<double>(transferred_now - programming_bytes) / seconds;
    }
    progress_handler(progress);
}

// --- FirmwareUpgrade ----------------------------------------------------------

FirmwareUpgrade::FirmwareUpgrade(IConnectionManager& connection, const QELSystem& system, std::istream& image,
                                 int unanswered_limit, std::chrono::milliseconds stall_limit,
                                 std::chrono::milliseconds reply_timeout)
    : impl_(std::make_unique<Impl>(this, connection, system, &image, nullptr, unanswered_limit, stall_limit,
                                   reply_timeout)) {
    impl_->worker = std::thread([impl = impl_.get()] { impl->WorkerThread(); });
}

FirmwareUpgrade::FirmwareUpgrade(IConnectionManager& connection, const QELSystem& system, const McsImageData& image,
                                 int unanswered_limit, std::chrono::milliseconds stall_limit,
                                 std::chrono::milliseconds reply_timeout)
    : impl_(std::make_unique<Impl>(this, connection, system, nullptr, &image, unanswered_limit, stall_limit,
                                   reply_timeout)) {
    impl_->worker = std::thread([impl = impl_.get()] { impl->WorkerThread(); });
}

FirmwareUpgrade::~FirmwareUpgrade() {
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        impl_->shutting_down = true;
    }
    // A run in progress ends by itself first: the worker looks at shutdown
    // only between runs.
    impl_->changed.notify_all();
    impl_->worker.join();
}

bool FirmwareUpgrade::StartUpgrade() {
    return impl_->Start(false);
}
bool FirmwareUpgrade::StartVerify() {
    return impl_->Start(true);
}

void FirmwareUpgrade::Cancel() {
    {
        std::lock_guard<std::mutex> guard(impl_->mutex);
        if (impl_->run == Impl::RunState::Idle) return;
        impl_->cancel_requested = true;
    }
    impl_->changed.notify_all();
}

bool FirmwareUpgrade::Subscribe(int event, IEventHandler* handler) {
    return impl_->trigger.Subscribe(event, handler);
}
void FirmwareUpgrade::Unsubscribe(int event, IEventHandler* handler) {
    impl_->trigger.Unsubscribe(event, handler);
}
void FirmwareUpgrade::SetProgressHandler(ProgressHandler handler) {
    impl_->progress_handler = std::move(handler);
}

bool FirmwareUpgrade::WaitUntilEnded(std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, bound, [this] {
        return impl_->run == Impl::RunState::Idle && (impl_->done || impl_->error);
    });
}

bool FirmwareUpgrade::IsDone() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->done;
}
bool FirmwareUpgrade::HasError() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->error;
}
bool FirmwareUpgrade::Cancelled() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->cancelled;
}
FirmwareUpgradePhase FirmwareUpgrade::Phase() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->phase;
}
FirmwareUpgradeStatus FirmwareUpgrade::GetStatus() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return {impl_->status};
}
FirmwareUpgradeErrors FirmwareUpgrade::GetErrors() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return {impl_->errors};
}
std::string FirmwareUpgrade::FaultText() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->fault;
}
std::uint32_t FirmwareUpgrade::BytesTransferred() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->transferred;
}
std::uint32_t FirmwareUpgrade::TotalBytes() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->total == 0 ? kDefaultTotalBytes : impl_->total;
}
std::uint64_t FirmwareUpgrade::AnswersLost() const {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->answers_lost;
}

}  // namespace Qel
