#include "app/CommandLine.h"

#include <cxxopts.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <sstream>
#include <string_view>

namespace {

// The second image file named, by -m or as the file name, in any mix; none
// when at most one was given.
std::optional<std::string> SecondImage(const cxxopts::ParseResult& parsed) {
    bool first_seen = false;
    for (const cxxopts::KeyValue& argument : parsed.arguments()) {
        if (argument.key() != "mcs") continue;
        if (first_seen) return argument.value();
        first_seen = true;
    }
    return std::nullopt;
}

constexpr std::size_t kDefaultHistoryCount = 20;
constexpr std::size_t kLongestHistory = 1000000;

bool AllDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "--history" takes an optional count: "--history", "--history 5" and
// "--history=5" all become "--history=N" here, since the parser would take a
// count after a blank as the image file name.
std::vector<std::string> WithHistoryCount(int argc, const char* const argv[]) {
    std::vector<std::string> args(argv, argv + argc);
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") break;
        if (args[i] != "--history") continue;
        if (i + 1 < args.size() && AllDigits(args[i + 1])) {
            args[i] += "=" + args[i + 1];
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        } else {
            args[i] += "=" + std::to_string(kDefaultHistoryCount);
        }
    }
    return args;
}

// The rules between options that each parse alone; an empty text when the
// command line holds together.
std::string Contradiction(const CommandLine& cmd) {
    const auto names = [&](const std::string& transport) {
        return cmd.transports.empty() ||
               std::find(cmd.transports.begin(), cmd.transports.end(), transport) != cmd.transports.end();
    };
    if (cmd.all && !cmd.systems.empty()) {
        // Either the operator names the systems or takes them all; both at
        // once would leave one of the two ignored.
        return "--all and -s (--system) cannot be given together";
    }
    if (cmd.verify && !cmd.image_file.empty()) {
        // A technician asking whether this file is on the unit must not be
        // told yes by a check that never looked at it.
        return "-v (--verify) has the controller check the image it already holds and does not compare it with a "
               "file: leave out '" +
               cmd.image_file + "', or upgrade from it without -v";
    }
    if (cmd.show_history &&
        (!cmd.image_file.empty() || cmd.query || cmd.verify || cmd.list || cmd.all || !cmd.systems.empty())) {
        return "--history only prints the history: not with an image file, -q, -v, -s, --all or --list";
    }
    if (!cmd.expect_sha256.empty() &&
        (cmd.image_file.empty() || cmd.query || cmd.verify || cmd.list || cmd.show_history)) {
        return "--expect-sha256 checks the image of an upgrade: give the image file, without -q, -v or --list";
    }
    if (!cmd.serial_ports.empty() && !names("serial")) return "--serial-port needs serial among the --transport names";
    if ((!cmd.addresses.empty() || !cmd.interfaces.empty()) && !names("ethernet")) {
        return std::string(cmd.addresses.empty() ? "--interface" : "--address") +
               " needs ethernet among the --transport names";
    }
    if (!cmd.addresses.empty() && !cmd.interfaces.empty()) {
        return "--address and --interface cannot be given together: a question to an address goes out on the route "
               "to it, and only a broadcast is sent on an interface";
    }
    return {};
}

}  // namespace

const std::vector<std::string>& TransportOptionNames() {
    static const std::vector<std::string> names{"ethernet", "ftdi", "superspeed", "serial"};
    return names;
}

CommandLine ParseCommandLine(int argc, const char* const argv[]) {
    CommandLine result;

    cxxopts::Options options("qel_fw_upgrade", " - Qel Firmware Upgrade Utility");
    options.positional_help("<Filename of Firmware Upgrade .MCS>").show_positional_help();
    options.add_options()("m,mcs", "MCS File to download", cxxopts::value<std::string>())("h,help", "Print help")
        // cxxopts' own word wrap keeps the blank at the break on the first line;
        // breaking the description ourselves at the same place keeps the layout
        // (width 76, wrapped lines indented to the description column) without
        // the trailing blank.
        ("v,verify", "Verify Integrity Only of existing Firmware in Qel\nnon-volatile memory")(
            "q,query", "Query current Qel firmware details then exit");
    // A group of its own: in the first group this option's longer column
    // would widen the description column and change every line above.
    options.add_options("Unattended")(
        "s,system",
        "Use the system whose serial number or port name is\nTEXT, without the choice prompt; given more than\nonce, "
        "all those systems at the same time",
        cxxopts::value<std::string>(), "TEXT")("all", "Use every system found, all at the same time");
    // A string option given several times, not a vector option: cxxopts
    // splits vector values at commas, and a device path may hold one.
    options.add_options("Scripting")("version", "Print the program name and version, then exit")(
        "list", "List the systems found, one line each, then exit")("json",
                                                                    "JSON Lines on standard output, and no prompts")(
        "serial-port", "Scan the RS-422 serial port PATH too (repeatable)", cxxopts::value<std::string>(), "PATH");
    options.add_options("Scan")("transport",
                                "Scan only these transports: ethernet, ftdi,\nsuperspeed, serial (comma-separated or "
                                "repeated)",
                                cxxopts::value<std::string>(), "LIST")(
        "address", "Ask HOST (a name or an IPv4 address) by unicast\ninstead of broadcasting; repeatable",
        cxxopts::value<std::string>(),
        "HOST")("interface", "Broadcast only on interface NAME; repeatable", cxxopts::value<std::string>(), "NAME");
    options.add_options("Image and history")("expect-sha256", "Refuse the image unless its SHA-256 is HEX",
                                             cxxopts::value<std::string>(), "HEX")(
        "history", "Print the last N records of the upgrade history\n(default 20), then exit",
        cxxopts::value<std::string>(), "[N]");
    options.parse_positional({"mcs"});
    result.help_text = options.help({"", "Unattended", "Scripting", "Scan", "Image and history"});

    try {
        const std::vector<std::string> args = WithHistoryCount(argc, argv);
        std::vector<const char*> arg_pointers;
        for (const std::string& arg : args) arg_pointers.push_back(arg.c_str());
        const auto parsed = options.parse(static_cast<int>(arg_pointers.size()), arg_pointers.data());
        if (!parsed.unmatched().empty()) {
            // A second file name would otherwise be ignored without a word.
            result.error = "unexpected argument '" + parsed.unmatched().front() + "': only one image file can be given";
            return result;
        }
        if (const std::optional<std::string> second = SecondImage(parsed)) {
            // The parser keeps the last of them: the first would be dropped
            // without a word and the other one flashed.
            result.error = "unexpected argument '" + *second + "': only one image file can be given";
            return result;
        }
        if (parsed.count("mcs") != 0) result.image_file = parsed["mcs"].as<std::string>();
        result.verify = parsed.count("verify") != 0;
        result.query = parsed.count("query") != 0;
        result.all = parsed.count("all") != 0;
        result.show_version = parsed.count("version") != 0;
        result.list = parsed.count("list") != 0;
        result.json = parsed.count("json") != 0;
        for (const cxxopts::KeyValue& argument : parsed.arguments()) {
            const std::string& key = argument.key();
            const std::string& value = argument.value();
            if (key == "serial-port") result.serial_ports.push_back(value);
            if (key == "system") result.systems.push_back(value);
            if (key == "address" || key == "interface") {
                if (value.empty()) {
                    result.error = "--" + key + ": empty " + (key == "address" ? "host" : "interface name");
                    return result;
                }
                (key == "address" ? result.addresses : result.interfaces).push_back(value);
            }
            if (key == "transport") {
                std::istringstream names(value);
                bool empty_name = value.empty() || value.back() == ',';
                for (std::string name; !empty_name && std::getline(names, name, ',');) {
                    empty_name = name.empty();
                    const auto& known = TransportOptionNames();
                    if (!empty_name && std::find(known.begin(), known.end(), name) == known.end()) {
                        result.error =
                            "--transport: unknown transport '" + name + "' (ethernet, ftdi, superspeed or serial)";
                        return result;
                    }
                    if (std::find(result.transports.begin(), result.transports.end(), name) ==
                        result.transports.end()) {
                        result.transports.push_back(name);
                    }
                }
                if (empty_name) {
                    result.error = "--transport: an empty transport name in '" + value + "'";
                    return result;
                }
            }
        }
        if (parsed.count("expect-sha256") != 0) {
            std::string digest = parsed["expect-sha256"].as<std::string>();
            std::transform(digest.begin(), digest.end(), digest.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (digest.size() != 64 || digest.find_first_not_of("0123456789abcdef") != std::string::npos) {
                result.error = "--expect-sha256: a SHA-256 is 64 hexadecimal digits, not '" +
                               parsed["expect-sha256"].as<std::string>() + "'";
                return result;
            }
            result.expect_sha256 = digest;
        }
        if (parsed.count("history") != 0) {
            const std::string count = parsed["history"].as<std::string>();
            if (!AllDigits(count) || count.size() > 7 || std::stoul(count) == 0 ||
                std::stoul(count) > kLongestHistory) {
                result.error = "--history: N is a number of records from 1 to " + std::to_string(kLongestHistory) +
                               ", not '" + count + "'";
                return result;
            }
            result.show_history = true;
            result.history_count = std::stoul(count);
        }
        if (std::string contradiction = Contradiction(result); !contradiction.empty()) {
            result.error = std::move(contradiction);
            return result;
        }
        result.show_help = parsed.count("help") != 0 || argc <= 1;
    } catch (const cxxopts::exceptions::exception& e) {
        result.error = e.what();
    }
    return result;
}

bool AsksForJson(int argc, const char* const argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--") break;
        if (argument == "--json") return true;
    }
    return false;
}
