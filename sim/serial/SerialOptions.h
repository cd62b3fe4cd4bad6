// The settings of the simulated system's serial-line front end (a
// pseudo-terminal standing in for the unit's RS-422 port), and their
// command-line options for qel_sim. Plain data: read once at start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace cxxopts {
class Options;
class ParseResult;
}  // namespace cxxopts

namespace QelSim {

struct LineFaults {
    // Every Nth byte the system sends never arrives (0: none).
    std::uint64_t lose_byte_every = 0;
    // Every Nth byte the system sends arrives with one bit flipped (0: none).
    std::uint64_t flip_bit_every = 0;
    // Every `pause_every`th answer stops this long halfway through.
    std::chrono::milliseconds pause_mid_report{0};
    std::uint64_t pause_every = 1;
    // The system closes its end of the line once it has sent this many answers.
    std::optional<std::uint64_t> hang_up_after;
};

struct SerialOptions {
    // Made a symbolic link to the pseudo-terminal the host opens.
    std::string link;
    // Both directions move at this rate, 10 bits per byte (0: as fast as the
    // pseudo-terminal goes).
    std::uint32_t baud = 0;
    LineFaults faults;
};

void AddSerialOptions(cxxopts::Options& options);
// True when --pty was given; fills `serial` from the parsed options. Throws
// std::invalid_argument on a bad value or a line option without --pty.
bool SerialOptionsFrom(const cxxopts::ParseResult& result, SerialOptions& serial);

}  // namespace QelSim
