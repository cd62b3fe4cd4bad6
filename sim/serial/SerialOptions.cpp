/*
 * Registers the serial-line command-line options with cxxopts and turns their parsed text into a
 * SerialOptions. Each value is declared as a string and checked by Number, so a bad value throws
 * std::invalid_argument naming the option and its allowed range. Line options given without --pty
 * are refused rather than ignored.
 */
#include "sim/serial/SerialOptions.h"

#include <stdexcept>

#include <cxxopts.hpp>

namespace QelSim {

namespace {

// Parses the option's text as a base-10 unsigned number within [min, max]. A leading '-' is
// refused here because stoull would wrap it to a huge value. Trailing characters leave used short
// of the size: "12k" gives used 2 of 3 and is refused.
std::uint64_t Number(const cxxopts::ParseResult& result, const char* name, std::uint64_t min, std::uint64_t max) {
    const std::string text = result[name].as<std::string>();
    const std::string what = std::string("--") + name;
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        value = std::stoull(text, &used, 10);
    } catch (const std::exception&) {
        // Non-numeric or overflowing text lands here, and used 0 fails the check below. Empty text
        // would pass that check (0 == 0), which is why text.empty() is tested on its own.
        used = 0;
    }
    if (text.empty() || text[0] == '-' || used != text.size() || value < min || value > max)
        throw std::invalid_argument(what + ": not a number from " + std::to_string(min) + " to " + std::to_string(max) +
                                    ": '" + text + "'");
    return value;
}

// The options that only mean something with a pseudo-terminal; SerialOptionsFrom refuses any of
// them when --pty is absent.
constexpr const char* kLineOptions[] = {"baud",        "lose-byte-every", "flip-bit-every", "pause-mid-report-ms",
                                        "pause-every", "hang-up-after"};

}  // namespace

void AddSerialOptions(cxxopts::Options& options) {
    options.add_options("Serial line")("pty", "Serve on a pseudo-terminal; LINK becomes a symbolic link to it",
                                       cxxopts::value<std::string>(), "LINK")(
        "baud", "Pace both directions at this rate, 10 bits per byte (default: unpaced)",
        cxxopts::value<std::string>())("lose-byte-every", "Lose every Nth byte the system sends",
                                       cxxopts::value<std::string>())(
        "flip-bit-every", "Flip one bit of every Nth byte the system sends", cxxopts::value<std::string>())(
        "pause-mid-report-ms", "Pause this long halfway through an answer", cxxopts::value<std::string>())(
        "pause-every", "Pause in every Nth answer only (default 1)", cxxopts::value<std::string>())(
        "hang-up-after", "Close the line after sending N answers", cxxopts::value<std::string>());
}

bool SerialOptionsFrom(const cxxopts::ParseResult& result, SerialOptions& serial) {
    if (!result.count("pty")) {
        for (const char* name : kLineOptions) {
            if (result.count(name)) throw std::invalid_argument(std::string("--") + name + ": needs --pty");
        }
        return false;
    }
    serial.link = result["pty"].as<std::string>();
    if (serial.link.empty()) throw std::invalid_argument("--pty: needs a path for the link");
    // Baud 0 means unpaced, so a given --baud starts at 1; 0 comes only from leaving the option
    // out.
    if (result.count("baud")) serial.baud = static_cast<std::uint32_t>(Number(result, "baud", 1, 4000000));
    LineFaults& faults = serial.faults;
    if (result.count("lose-byte-every")) faults.lose_byte_every = Number(result, "lose-byte-every", 1, UINT64_MAX);
    if (result.count("flip-bit-every")) faults.flip_bit_every = Number(result, "flip-bit-every", 1, UINT64_MAX);
    if (result.count("pause-mid-report-ms"))
        faults.pause_mid_report = std::chrono::milliseconds{Number(result, "pause-mid-report-ms", 0, 600000)};
    if (result.count("pause-every")) faults.pause_every = Number(result, "pause-every", 1, UINT64_MAX);
    // Unlike the every-N faults, whose 0 would mean none, 0 is allowed here: the optional being
    // empty already means never.
    if (result.count("hang-up-after")) faults.hang_up_after = Number(result, "hang-up-after", 0, UINT64_MAX);
    return true;
}

}  // namespace QelSim
