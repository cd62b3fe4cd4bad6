/*
 * Serves a Device over two file descriptors. Bytes read from the input go into a PacedLink stamped
 * with the read time; its callback passes them to Device::Consume and queues each output at that
 * same time. Answers the link reports as due are written to the output in order. The poll timeout
 * follows the link's next due answer, so the loop wakes for input or for an answer, whichever
 * comes first. After end of input it polls no descriptor and keeps running until NextDue is empty.
 */
#include "sim/StdioFrontEnd.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "sim/PacedLink.h"

namespace QelSim {

namespace {

using Clock = std::chrono::steady_clock;

// Loops over partial writes and retries after EINTR. A zero-byte write or any other error ends
// with false.
bool WriteAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Milliseconds until `due` for poll, rounded up so that it never wakes early.
int PollTimeout(std::optional<Clock::time_point> due) {
    // A timeout of -1 makes poll wait for input with no limit while nothing is due.
    if (!due) return -1;
    // If 1.2 ms are left this gives 2 ms. An answer already past due gives a negative count, which
    // is clamped to 0 so poll returns at once.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

}  // namespace

int RunStdio(Device& device, int in_fd, int out_fd, const Pacing& pacing) {
    PacedLink link(pacing, [&device](Clock::time_point at, std::span<const std::uint8_t> bytes,
                                     std::vector<PacedLink::Answer>& answers) {
        for (Output& output : device.Consume(bytes)) answers.push_back({at, std::move(output.bytes)});
    });
    std::vector<std::uint8_t> buffer(4096);
    std::vector<PacedLink::Answer> due;
    bool input_open = true;
    while (input_open || link.NextDue()) {
        pollfd input{in_fd, POLLIN, 0};
        // After end of input nfds is 0, so poll only sleeps until the next answer is due.
        const int ready = poll(&input, input_open ? 1 : 0, PollTimeout(link.NextDue()));
        // EINTR falls through, so due answers are still checked on this pass.
        if (ready < 0 && errno != EINTR) return 1;
        if (ready > 0 && input.revents != 0) {
            const ssize_t n = ::read(in_fd, buffer.data(), buffer.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN) return 1;
            // A read of 0 means end of input; the loop then drains the answers still due.
            if (n == 0) input_open = false;
            if (n > 0) link.FromHost(Clock::now(), std::span(buffer.data(), static_cast<std::size_t>(n)));
        }
        // The due vector is reused across passes; ToHost appends to it.
        due.clear();
        link.ToHost(Clock::now(), due);
        for (const PacedLink::Answer& answer : due) {
            if (!WriteAll(out_fd, answer.bytes)) return 1;
        }
    }
    return 0;
}

}  // namespace QelSim
