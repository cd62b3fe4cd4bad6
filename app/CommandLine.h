// The utility's command line: option set-up, parsing and the help text.
// Parsing never throws to the caller; a rejected command line comes back as
// a message in `error`.
#pragma once

#include <string>
#include <vector>

struct CommandLine {
    std::string image_file;  // -m/--mcs or the first positional argument
    bool verify = false;     // -v/--verify
    bool query = false;      // -q/--query
    bool show_help = false;  // -h/--help, or no argument at all
    // -s/--system, in the order given: the port names or serial numbers of
    // the systems to take without asking; empty when the option was not
    // given. Several systems run at the same time.
    std::vector<std::string> systems;
    bool all = false;  // --all: every system found, at the same time
    bool show_version = false;  // --version
    bool list = false;          // --list: scan, list the systems, end
    bool json = false;          // --json: JSON Lines on standard output
    // --serial-port, in the order given: the only serial ports scanned.
    std::vector<std::string> serial_ports;
    // --transport, each name once in the order given ("ethernet", "ftdi",
    // "superspeed", "serial"); empty: every transport.
    std::vector<std::string> transports;
    // --address, in the order given: the hosts Ethernet discovery asks
    // instead of broadcasting (names or dotted quads, resolved later).
    std::vector<std::string> addresses;
    // --interface, in the order given: the only interfaces broadcast on.
    std::vector<std::string> interfaces;
    // --expect-sha256, in lower case: the image's digest must be this.
    std::string expect_sha256;
    bool show_history = false;      // --history [N]
    std::size_t history_count = 0;  // its N (20 when not given)
    std::string error;      // the parser's message when it rejected the line
    std::string help_text;  // the help text, always filled

    bool Rejected() const { return !error.empty(); }
};

CommandLine ParseCommandLine(int argc, const char* const argv[]);

// Whether the arguments ask for JSON output, judged without the parser: a
// command line the parser rejects must still be answered in the form its
// caller reads.
bool AsksForJson(int argc, const char* const argv[]);

// The --transport names, in the order the help text gives them.
const std::vector<std::string>& TransportOptionNames();
