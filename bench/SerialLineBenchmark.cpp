// qel_bench_serial_line: times lockstep 64-byte memory-block writes (write a
// block, wait for its acknowledge) through SerialLine against qel_sim --pty,
// paced at a baud rate and unpaced. The figures show what the line, the
// pseudo-terminal and the simulator cost before any connection manager is
// added: the floor the serial transport's own figures are to be read against.
//
//   qel_bench_serial_line [--baud N] [--blocks N]
//
// Exit status 1 when the simulator cannot be started or a block goes
// unanswered.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/Frame.h"
#include "tests/support/NetNs.h"
#include "tests/support/SimProcess.h"
#include "transports/serial/SerialLine.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameOverhead = 9;  // ID, HDR, CONTEXT, LEN, ADDR before; CRC after

struct Result {
    bool ok = false;
    double seconds = 0;
};

Result Run(std::uint32_t baud, unsigned blocks) {
    QelTest::TempDir dir;
    const std::string link = dir.Path() + "/ttyQEL0";
    std::vector<std::string> argv{QEL_SIM_PATH, "--pty", link};
    if (baud != 0) argv.insert(argv.end(), {"--baud", std::to_string(baud)});
    QelTest::SimProcess sim(argv);
    if (!sim.WaitForOutput("qel_sim: serving", 30s)) {
        std::fprintf(stderr, "qel_sim did not start: %s\n", sim.Output().c_str());
        return {};
    }
    Qel::SerialLine line;
    if (line.Open(link).status != Qel::SerialOpenStatus::Opened) return {};

    std::vector<std::uint8_t> payload(64);
    std::uint8_t buffer[256];
    const Clock::time_point start = Clock::now();
    for (unsigned block = 0; block < blocks; ++block) {
        for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(block + i);
        // Memory-transfer block write: ID 4, HDR 2 (type 0x12), ADDR the block.
        const std::vector<std::uint8_t> request =
            QelSim::EncodeHostFrame(4, 0x02, 0, 64, static_cast<std::uint16_t>(block), payload);
        if (line.Write(request, 1000ms).status != Qel::LineStatus::Ok) return {};
        std::size_t got = 0;
        while (got < kFrameOverhead) {
            const Qel::LineResult r = line.Read(std::span(buffer, kFrameOverhead - got), 2000ms);
            if (r.status != Qel::LineStatus::Ok) {
                std::fprintf(stderr, "block %u: %s\n", block, Qel::ToString(r.status));
                return {};
            }
            got += r.count;
        }
    }
    Result result;
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.ok = true;
    line.Close();
    sim.Signal(SIGTERM);
    sim.Wait(10s);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t baud = 115200;
    unsigned blocks = 400;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--baud") == 0)
            baud = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        if (std::strcmp(argv[i], "--blocks") == 0)
            blocks = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    }
    if (baud == 0 || blocks == 0) {
        std::fprintf(stderr, "usage: qel_bench_serial_line [--baud N] [--blocks N]\n");
        return 2;
    }

    const Result paced = Run(baud, blocks);
    if (!paced.ok) return 1;
    // Lockstep: each block's 73 request bytes and its 9-byte acknowledge
    // cross the line one after the other, 10 bits per byte.
    const double limit_seconds = blocks * (64.0 + 2 * kFrameOverhead) * 10.0 / baud;
    std::printf("paced at %u baud: %u blocks in %.3f s, %.0f payload B/s; line limit %.0f B/s; %.1f %% of it\n", baud,
                blocks, paced.seconds, blocks * 64.0 / paced.seconds, blocks * 64.0 / limit_seconds,
                100.0 * limit_seconds / paced.seconds);

    const Result unpaced = Run(0, blocks * 10);
    if (!unpaced.ok) return 1;
    std::printf("unpaced: %u blocks in %.3f s, %.0f round trips/s, %.1f us per round trip\n", blocks * 10,
                unpaced.seconds, blocks * 10 / unpaced.seconds, 1e6 * unpaced.seconds / (blocks * 10));
    return 0;
}
