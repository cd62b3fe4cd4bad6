// FirmwareUpgrade: the firmware upgrade engine for one connected Qel System.
//
// A run is started with StartUpgrade (stream the MCS image into the
// controller's flash) or StartVerify (the controller checks the image it
// holds) and runs on the engine's own worker thread, one step at a time,
// through the phases the controller reports (FirmwareUpgradePhase):
//  - it opens with Clear and Upgrade (Verify);
//  - Preparing, before Erase OK: the controller starts, checks its flash ID
//    and erases; the host polls its status every 25 ms;
//  - Programming, Erase OK set and Program OK clear (upgrade runs only): the
//    host feeds 64-byte blocks from the image in windows, each queued as one
//    batch with a status poll and a free-space read right behind it, the
//    pair awaited together: one round trip per window. A WindowPacer sizes
//    the windows from the free space, the buffer's drain pace and the answer
//    times it measured, so that the pair is answered within half the reply
//    timeout;
//  - Verifying, after Program OK (and the whole of a verify run): the
//    controller checks the image and leaves upgrade mode; the host polls;
//  - Closing: every run, however it ended, ends with Clear.
// The image is either MCS text read from a stream as the run goes, or the
// data of an image checked and decoded beforehand (McsImageData, which holds
// no text); see McsBlockReader for how either becomes blocks.
//
// Threads: Start*, SetProgressHandler and the destructor on the owner's
// thread; the worker runs the run and raises every event and progress sample
// with no lock held; Cancel, WaitUntilEnded and the accessors from any
// thread. A handler must not destroy the engine; Start* from a handler
// answers false.
// Locks: one mutex guards the run's state (idle, starting, accepted, running),
// the start and cancel requests and everything the accessors read; the
// worker takes it for moments only, never while it sends, waits for the
// connection or raises an event. One condition variable wakes the worker (a
// start, a cancel, shutdown) and the callers of WaitUntilEnded and Start (a
// run ended). Start* refuse at once while a run is in progress (or accepted
// and not yet begun, or being started on another thread); once the run's
// done or error is set only its closing command is left, and Start* wait for
// it instead of refusing.
//
// Publication order: within one status poll the status byte, the error
// byte and the error flag are stored first; then the stage events are raised
// (bit order), then Error, then Done; the done flag is stored last. A poller
// that sees done therefore also sees the error flag and bits of the same
// poll, and no event of that run is raised any more (unsubscribing is safe).
// Progress samples are raised only in the programming phase, about every
// 100 ms, and never after done is set.
//
// Cancel: a run in progress stops at its next step (a wait on the controller
// is cut into slices of at most 50 ms, so within about that): it sends no more
// data, closes with Clear as every run does, and ends with done and error set
// and Cancelled true; Phase then tells the phase it was cancelled in. No
// event is raised. The connection stays open and usable: the next run may
// start at once.
//
// Failures: a refused start answers false and changes nothing. Everything
// else ends the run with done and error set and shows in GetErrors:
//  - StreamError (exactly 0x01): the image stream failed or is malformed
//    (no event is raised);
//  - TimedOut (0x40 added): `unanswered_limit` consecutive status polls or
//    free-space reads went without a usable answer (each costs the
//    connection's response timeout, 2 s on real transports: 5 polls are about
//    10 s of silence; a poll and the read behind it run out together), or the
//    connection closed during the run (no event);
//  - TimedOut (0x40 added): the run made no progress, neither a block sent
//    nor a change of the status byte, for `stall_limit` in the programming
//    phase (a device whose buffer never has room for a block) or four times
//    that outside it (a controller stuck in its erase or verify);
//  - ProgramError (0x20 added) in an upgrade run, no bit in a verify run: the
//    device reported done without ProgramOk after the whole image was sent
//    (upgrade) or without VerifyOk (verify); Error is raised, Done is not;
//  - device-reported errors: the error byte or any error bit of the status
//    report sets the error flag (a device that reports error bits without its
//    error byte is still a failure) and raises Error;
//  - a cancelled run: no bit, Cancelled true.
// StartUpgrade also refuses (false, FaultText says why) when the device
// reports an image size smaller than the image's data; the image is measured
// by reading the stream ahead and rewinding it, which a pipe cannot do (its
// size then goes unchecked, and done needs ProgramOk only); decoded data
// knows its size. FaultText is the host's own reason for a refusal or a
// host-detected failure (a cancel included), empty when the device's error
// bits tell it all.
// Destroying the engine during a run waits for the run to end; a silent
// device ends it within the bounds above, a Cancel first ends it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>

#include "messaging/IEventHandler.h"
#include "upgrade/FirmwareUpgradeTypes.h"

namespace Qel {

class IConnectionManager;
class QELSystem;
class McsImageData;

class FirmwareUpgrade {
public:
    // Consecutive status polls / free-space reads without a usable answer
    // after which a run ends with TimedOut.
    static constexpr int kDefaultUnansweredLimit = 5;
    // Time without progress in the programming phase after which a run ends
    // with TimedOut (four times this outside the programming phase).
    static constexpr std::chrono::milliseconds kDefaultStallLimit{30000};
    // The connection's response timeout on every transport.
    static constexpr std::chrono::milliseconds kDefaultReplyTimeout{2000};
    // TotalBytes when the device gave no image size.
    static constexpr std::uint32_t kDefaultTotalBytes = 0x220000;

    using ProgressHandler = std::function<void(const FirmwareUpgradeProgress&)>;

    // Every message of a run goes over `connection`, whose response timeout
    // is `reply_timeout`; `system` holds the identity records the start
    // checks. All references must outlive the engine. The worker thread
    // starts here and waits for a start; nothing is sent until then.
    FirmwareUpgrade(IConnectionManager& connection, const QELSystem& system, std::istream& image,
                    int unanswered_limit = kDefaultUnansweredLimit,
                    std::chrono::milliseconds stall_limit = kDefaultStallLimit,
                    std::chrono::milliseconds reply_timeout = kDefaultReplyTimeout);
    // The same engine fed from a checked image's decoded data, which must
    // stay unchanged while the engine lives.
    FirmwareUpgrade(IConnectionManager& connection, const QELSystem& system, const McsImageData& image,
                    int unanswered_limit = kDefaultUnansweredLimit,
                    std::chrono::milliseconds stall_limit = kDefaultStallLimit,
                    std::chrono::milliseconds reply_timeout = kDefaultReplyTimeout);
    FirmwareUpgrade(const FirmwareUpgrade&) = delete;
    FirmwareUpgrade& operator=(const FirmwareUpgrade&) = delete;
    // Waits for a run in progress to end, then joins the worker.
    ~FirmwareUpgrade();

    // Begin a run. False, with nothing changed and nothing sent, when the
    // controller or synthesiser is not identified, the synthesiser lacks the
    // remote-upgrade capability, the connection is not open, or a run is in
    // progress (or accepted and not yet begun). StartUpgrade first reads the
    // image size from the device on the calling thread.
    bool StartUpgrade();
    bool StartVerify();

    // Ends the run in progress (or being started) as soon as it can; see
    // Cancel above. Does nothing while no run is. Any thread, never blocks.
    void Cancel();

    // Event ids 0..9 (FirmwareUpgradeEvent). Subscribe before a start and
    // unsubscribe after done: the trigger takes no lock.
    bool Subscribe(int event, IEventHandler* handler);
    void Unsubscribe(int event, IEventHandler* handler);
    // Called with a progress sample about every 100 ms of the programming
    // phase, on the worker thread. Set (or clear, with an empty handler)
    // before a start or after the run ended, as the subscriptions.
    void SetProgressHandler(ProgressHandler handler);

    // Waits until the run has ended (done or error set, the closing command
    // queued, no event left to raise) or `bound` has passed; true when it has.
    // Any thread.
    bool WaitUntilEnded(std::chrono::milliseconds bound) const;

    bool IsDone() const;
    bool HasError() const;
    // The last run ended by Cancel.
    bool Cancelled() const;
    // The phase of the run in progress; once a run has ended, the phase it
    // ended in; Idle before the first run.
    FirmwareUpgradePhase Phase() const;
    FirmwareUpgradeStatus GetStatus() const;
    FirmwareUpgradeErrors GetErrors() const;
    // Data bytes queued in the current upgrade run, zero blocks after the end
    // of the image included.
    std::uint32_t BytesTransferred() const;
    // The image size the device reported, or kDefaultTotalBytes without one.
    std::uint32_t TotalBytes() const;
    // The host's reason for the last refused start or host-detected failure
    // (a sentence without end punctuation); empty when there is none.
    std::string FaultText() const;
    // Answers the connection lost (LostAnswers) from the start of the last
    // run to its end; 0 while it runs.
    std::uint64_t AnswersLost() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace Qel
