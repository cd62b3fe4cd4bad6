#include "app/CommandLine.h"

#include <cxxopts.hpp>

#include <optional>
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

}  // namespace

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
    options.parse_positional({"mcs"});
    result.help_text = options.help({"", "Unattended", "Scripting"});

    try {
        const auto parsed = options.parse(argc, argv);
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
            if (argument.key() == "serial-port") result.serial_ports.push_back(argument.value());
            if (argument.key() == "system") result.systems.push_back(argument.value());
        }
        if (result.all && !result.systems.empty()) {
            // Either the operator names the systems or takes them all; both at
            // once would leave one of the two ignored.
            result.error = "--all and -s (--system) cannot be given together";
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
