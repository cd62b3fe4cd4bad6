/*
 * Declares the simulator's command line with cxxopts and turns the parsed result into a SimConfig.
 * ParseCommandLine registers general, USB, model, network and serial options, and cuts off any
 * command after "--". It handles help and --write-sample first, then checks the USB choice,
 * applies model options through ApplyModelOptions, and finally derives the network and serial
 * settings, refusing more than one way of serving. Model options start from a named Profile and
 * overlay each option given. Parse problems are thrown as exceptions inside and come back as text
 * with ok false.
 */
#include "sim/Options.h"

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "sim/FlashProgrammer.h"
#include "sim/Mcs.h"
#include "sim/SampleImage.h"

namespace QelSim {

namespace {

// Decimal, or hexadecimal with a 0x prefix; the whole text must be a number.
std::uint64_t Number(const std::string& text, std::uint64_t max, const std::string& what) {
    std::size_t used = 0;
    std::uint64_t value = 0;
    try {
        // Base 0 takes decimal, 0x hexadecimal and also a leading 0 as octal, so "010" gives 8.
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        // A conversion failure or out-of-range error counts as nothing parsed, so the check below
        // throws the named error.
        used = 0;
    }
    // stoull would wrap a minus sign into a huge value, so any leading '-' is refused. Trailing
    // text is refused too: "12abc" uses 2 of 5 characters and throws, while "0x1F" with max 0xFF
    // gives 31.
    if (text.empty() || text[0] == '-' || used != text.size() || value > max)
        throw std::invalid_argument(what + ": not a number up to " + std::to_string(max) + ": '" + text + "'");
    return value;
}

std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline drops a trailing empty field, so it is added back: "a:" gives {"a", ""} and "a,,b"
    // gives {"a", "", "b"}. Empty text gives no parts.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

// MAJOR.MINOR.REVISION, optionally followed by @YYYY-MM-DD and THH:MM.
FirmwareVersion Version(const std::string& text, const std::string& what) {
    FirmwareVersion version;
    char tail = 0;
    // The trailing %c catches any text after the minutes and makes the count 9, so extra text is
    // refused. Counts 3, 6 and 8 are the only accepted forms: version only, version with date, and
    // version with date and time. "1.2.3@2020" converts 4 fields and is refused.
    int fields =
        std::sscanf(text.c_str(), "%d.%d.%d@%d-%d-%dT%d:%d%c", &version.major, &version.minor, &version.revision,
                    &version.year, &version.month, &version.day, &version.hour, &version.minute, &tail);
    const bool shape_ok = fields == 3 || fields == 6 || fields == 8;
    // Fields that sscanf did not fill keep FirmwareVersion's defaults, and they still go through
    // this range check.
    const bool range_ok = version.major >= 0 && version.major < 256 && version.minor >= 0 && version.minor < 256 &&
                          version.revision >= 0 && version.revision < 65536 && version.year >= 2000 &&
                          version.year < 2128 && version.month >= 1 && version.month <= 12 && version.day >= 1 &&
                          version.day <= 31 && version.hour >= 0 && version.hour < 24 && version.minute >= 0 &&
                          version.minute < 60;
    if (!shape_ok || !range_ok)
        throw std::invalid_argument(what + ": expected MAJOR.MINOR.REVISION[@YYYY-MM-DD[THH:MM]]: '" + text + "'");
    return version;
}

// "erased", "empty", or entries TYPE:NAME[:A[:B[:FLAG]]] separated by commas.
void EepromEntries(const std::string& text, EepromTable& table) {
    // The given table replaces the preset's entries instead of adding to them. A non-"erased"
    // value also clears the erased flag.
    table.entries.clear();
    table.erased = text == "erased";
    if (table.erased || text == "empty") return;
    for (const std::string& item : Split(text, ',')) {
        const std::vector<std::string> fields = Split(item, ':');
        // Each comma-separated item needs 2 to 5 colon fields: "3:GAIN:10:0x20:1" gives type 3,
        // name GAIN, A 10, B 32 and flag set.
        if (fields.size() < 2 || fields.size() > 5)
            throw std::invalid_argument("--eeprom: expected TYPE:NAME[:A[:B[:FLAG]]]: '" + item + "'");
        EepromEntry entry;
        entry.type = static_cast<std::uint8_t>(Number(fields[0], 15, "--eeprom type"));
        entry.name = fields[1];
        if (entry.name.size() > 8)
            throw std::invalid_argument("--eeprom: a name has at most 8 characters: '" + entry.name + "'");
        if (fields.size() > 2)
            entry.value_a = static_cast<std::uint32_t>(Number(fields[2], 0xFFFFFF, "--eeprom value A"));
        if (fields.size() > 3)
            entry.value_b = static_cast<std::uint32_t>(Number(fields[3], 0xFFFFFF, "--eeprom value B"));
        // The flag must be 0 or 1.
        if (fields.size() > 4) entry.flag = Number(fields[4], 1, "--eeprom flag") != 0;
        table.entries.push_back(entry);
    }
    // The limit is checked only after every item has parsed, so an item with a bad format is
    // reported first.
    if (table.entries.size() > kEepromEntryLimit) throw std::invalid_argument("--eeprom: at most 33 entries");
}

std::vector<std::uint8_t> HexBytes(const std::string& text) {
    if (text.size() % 2 != 0)
        throw std::invalid_argument("--garbage: an even number of hexadecimal digits: '" + text + "'");
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(Number("0x" + text.substr(i, 2), 0xFF, "--garbage")));
    return bytes;
}

std::uint8_t UpgradeErrorBit(const std::string& name) {
    // Each name maps to the single UpgradeError bit that FlashProgrammer raises at its phase;
    // StreamError cannot be chosen here.
    if (name == "flash-id") return UpgradeError::FlashIdError;
    if (name == "erase") return UpgradeError::EraseError;
    if (name == "program") return UpgradeError::ProgramError;
    if (name == "timeout") return UpgradeError::TimedOut;
    if (name == "crc") return UpgradeError::CrcError;
    throw std::invalid_argument("--upgrade-error: one of flash-id, erase, program, timeout, crc: '" + name + "'");
}

std::string Text(const cxxopts::ParseResult& parsed, const char* name) {
    // Callers check count() first, because only --profile has a default value.
    return parsed[name].as<std::string>();
}

}  // namespace

void AddModelOptions(cxxopts::Options& options) {
    // Numeric options are taken as text so that Number can accept hexadecimal and report errors
    // with the option's name.
    options.add_options("System")("profile", "Preset system (see below)",
                                  cxxopts::value<std::string>()->default_value("ulix3"))(
        "serial", "Serial number text", cxxopts::value<std::string>())("controller-magic", "Controller magic number",
                                                                       cxxopts::value<std::string>())(
        "synth-magic", "Synthesiser magic number", cxxopts::value<std::string>())(
        "controller-version", "Controller firmware MAJ.MIN.REV[@YYYY-MM-DD[THH:MM]]", cxxopts::value<std::string>())(
        "synth-version", "Synthesiser firmware MAJ.MIN.REV[@YYYY-MM-DD[THH:MM]]", cxxopts::value<std::string>())(
        "no-upgrade-channel", "Refuse the firmware-upgrade channel")(
        "eeprom", "EEPROM table: erased, empty, or TYPE:NAME[:A[:B[:FLAG]]],...", cxxopts::value<std::string>())(
        "eeprom-magic", "Magic number written into the EEPROM table", cxxopts::value<std::string>())(
        "eeprom-version", "Format version byte of the EEPROM table", cxxopts::value<std::string>())(
        "eeprom-count", "Count byte of the EEPROM table", cxxopts::value<std::string>());
    options.add_options("Firmware")("firmware", "MCS file of the firmware the controller expects",
                                    cxxopts::value<std::string>())(
        "image-size", "Bytes the controller programs (default: the firmware's length)", cxxopts::value<std::string>())(
        "flash-erased", "Flash starts erased instead of holding the expected firmware")(
        "flash-dump", "Write the flash to this file at the end of every run", cxxopts::value<std::string>())(
        "phase-ms", "Time of every upgrade phase in ms", cxxopts::value<std::string>())(
        "erase-ms", "Time of the erase phase in ms", cxxopts::value<std::string>())(
        "buffer", "Receive buffer size in bytes", cxxopts::value<std::string>())(
        "program-rate", "Bytes per second moved into flash (0: instant)", cxxopts::value<std::string>());
    options.add_options("Faults")("silent-from-message", "Answer nothing from host report N on",
                                  cxxopts::value<std::string>())(
        "silent-from-poll", "Answer nothing from upgrade status poll N on", cxxopts::value<std::string>())(
        "drop-every", "Lose every Nth answer", cxxopts::value<std::string>())(
        "garbage", "Hex bytes sent before every answer", cxxopts::value<std::string>())(
        "bad-crc-every", "Every Nth answer carries a wrong CRC", cxxopts::value<std::string>())(
        "interlock", "Set the interlock alarm bit in every answer")("fault-bit", "Set the fault bit in every answer")(
        "upgrade-error", "Controller fails: flash-id, erase, program, timeout or crc", cxxopts::value<std::string>())(
        "image-size-fault", "Image-size read: rejected or zero", cxxopts::value<std::string>())(
        "fake-done", "Report done without error as soon as a run has started (no Program OK, no Verify OK)")(
        "fs-count", "File-system count to answer; entries past the real table go unanswered",
        cxxopts::value<std::string>());
    // Uses the adder object so that each option's help can show "N" as its argument.
    auto timing = options.add_options("Timing");
    timing("report-ms",
           "The controller handles reports one after another, N ms each; an answer leaves when its "
           "report is handled",
           cxxopts::value<std::string>(), "N");
    timing("link-delay-ms",
           "Every frame reaches the other side N ms after it was sent, both ways, however many are "
           "on the way",
           cxxopts::value<std::string>(), "N");
    // Only one of the two names may be given; ApplyModelOptions enforces this.
    timing("delay-ms", "The older name of --report-ms", cxxopts::value<std::string>(), "N");
}

bool ApplyModelOptions(const cxxopts::ParseResult& parsed, SimConfig& config, std::string& error) {
    try {
        // --profile defaults to ulix3, so it always has a value to look up.
        const std::string name = Text(parsed, "profile");
        const std::optional<Profile> preset = ProfileByName(name);
        if (!preset) throw std::invalid_argument("--profile: unknown profile '" + name + "'");
        Profile& profile = config.profile;
        // The preset is copied first; every option below overrides one field of it, so options
        // given on their own keep the rest of the preset.
        profile = *preset;
        if (parsed.count("serial")) profile.serial = Text(parsed, "serial");
        if (parsed.count("controller-magic"))
            profile.controller_magic =
                static_cast<std::uint16_t>(Number(Text(parsed, "controller-magic"), 0xFFFF, "--controller-magic"));
        if (parsed.count("synth-magic"))
            profile.synth_magic =
                static_cast<std::uint16_t>(Number(Text(parsed, "synth-magic"), 0xFFFF, "--synth-magic"));
        if (parsed.count("controller-version"))
            profile.controller_version = Version(Text(parsed, "controller-version"), "--controller-version");
        if (parsed.count("synth-version"))
            profile.synth_version = Version(Text(parsed, "synth-version"), "--synth-version");
        if (parsed.count("no-upgrade-channel")) profile.upgrade_channel = false;
        // The table is parsed before the magic, version and count options, so those three override
        // the values in the table.
        if (parsed.count("eeprom")) EepromEntries(Text(parsed, "eeprom"), profile.eeprom);
        if (parsed.count("eeprom-magic"))
            profile.eeprom.magic =
                static_cast<std::uint16_t>(Number(Text(parsed, "eeprom-magic"), 0xFFFF, "--eeprom-magic"));
        if (parsed.count("eeprom-version"))
            profile.eeprom.version =
                static_cast<std::uint8_t>(Number(Text(parsed, "eeprom-version"), 0xFF, "--eeprom-version"));
        if (parsed.count("eeprom-count"))
            profile.eeprom.count =
                static_cast<std::uint8_t>(Number(Text(parsed, "eeprom-count"), 0xFF, "--eeprom-count"));

        if (parsed.count("firmware")) {
            McsImage image = LoadMcs(Text(parsed, "firmware"));
            if (!image.Ok()) throw std::invalid_argument("--firmware: " + image.error);
            // Replaces the expected image with the loaded bytes; --image-size below is applied on
            // its own.
            profile.expected_firmware = std::move(image.bytes);
        }
        if (parsed.count("image-size"))
            profile.image_size =
                static_cast<std::uint32_t>(Number(Text(parsed, "image-size"), 0x10000000, "--image-size"));
        if (parsed.count("flash-erased")) profile.flash_erased = true;
        if (parsed.count("flash-dump")) profile.flash_dump_path = Text(parsed, "flash-dump");
        // All phases are set before erase-ms, so "--phase-ms 5 --erase-ms 100" gives an erase of
        // 100 ms in whichever order the two are written.
        if (parsed.count("phase-ms"))
            profile.timing.SetAllPhases(
                static_cast<std::uint32_t>(Number(Text(parsed, "phase-ms"), 3600000, "--phase-ms")));
        if (parsed.count("erase-ms"))
            profile.timing.erase_ms =
                static_cast<std::uint32_t>(Number(Text(parsed, "erase-ms"), 3600000, "--erase-ms"));
        if (parsed.count("buffer"))
            profile.timing.buffer_size = static_cast<std::uint32_t>(Number(Text(parsed, "buffer"), 0xFFFF, "--buffer"));
        if (parsed.count("program-rate"))
            profile.timing.program_rate =
                static_cast<std::uint32_t>(Number(Text(parsed, "program-rate"), 0xFFFFFFFF, "--program-rate"));

        Faults& faults = config.faults;
        if (parsed.count("silent-from-message"))
            faults.silent_from_message =
                Number(Text(parsed, "silent-from-message"), UINT64_MAX, "--silent-from-message");
        if (parsed.count("silent-from-poll"))
            faults.silent_from_status_poll = Number(Text(parsed, "silent-from-poll"), UINT64_MAX, "--silent-from-poll");
        if (parsed.count("drop-every"))
            faults.drop_every =
                static_cast<std::uint32_t>(Number(Text(parsed, "drop-every"), UINT32_MAX, "--drop-every"));
        if (parsed.count("garbage")) faults.garbage_before = HexBytes(Text(parsed, "garbage"));
        if (parsed.count("bad-crc-every"))
            faults.bad_crc_every =
                static_cast<std::uint32_t>(Number(Text(parsed, "bad-crc-every"), UINT32_MAX, "--bad-crc-every"));
        if (parsed.count("interlock")) faults.interlock = true;
        if (parsed.count("fault-bit")) faults.fault_bit = true;
        if (parsed.count("upgrade-error")) faults.upgrade_error = UpgradeErrorBit(Text(parsed, "upgrade-error"));
        if (parsed.count("fake-done")) faults.fake_done = true;
        if (parsed.count("fs-count"))
            faults.file_system_count =
                static_cast<std::uint16_t>(Number(Text(parsed, "fs-count"), 0xFFFF, "--fs-count"));
        if (parsed.count("image-size-fault")) {
            const std::string fault = Text(parsed, "image-size-fault");
            if (fault == "rejected")
                faults.image_size = ImageSizeFault::Rejected;
            else if (fault == "zero")
                faults.image_size = ImageSizeFault::Zero;
            else
                throw std::invalid_argument("--image-size-fault: rejected or zero: '" + fault + "'");
        }

        Pacing& pacing = config.pacing;
        // Giving both names is refused; otherwise the loop takes whichever one was given.
        if (parsed.count("report-ms") && parsed.count("delay-ms"))
            throw std::invalid_argument("--delay-ms is the older name of --report-ms: give one of them");
        for (const char* name : {"report-ms", "delay-ms"}) {
            if (parsed.count(name))
                pacing.report_time =
                    std::chrono::milliseconds{Number(Text(parsed, name), 600000, std::string("--") + name)};
        }
        if (parsed.count("link-delay-ms"))
            pacing.link_delay =
                std::chrono::milliseconds{Number(Text(parsed, "link-delay-ms"), 600000, "--link-delay-ms")};
    } catch (const std::exception& e) {
        // Returns the message of any std::exception instead of throwing, so the caller reports it
        // as text.
        error = e.what();
        return false;
    }
    return true;
}

CommandLine ParseCommandLine(int argc, const char* const argv[]) {
    CommandLine result;
    cxxopts::Options options("qel_sim", " - simulated Qel System (controller and synthesiser)");
    options.custom_help("[OPTION...] [-- COMMAND [ARGUMENT...]]");
    options.add_options()("h,help", "Print help")(
        "stdio", "Read host bytes from standard input, write device bytes to standard output")(
        "write-sample",
        "Write a sample firmware image to FILE and exit; BYTES after FILE sets its size (default 262144)",
        cxxopts::value<std::string>(), "FILE");
    options.add_options("USB")("usb-ftdi",
                               "Serve the system behind an emulated FTDI bridge with this USB serial number",
                               cxxopts::value<std::string>())(
        "usb-ss", "Serve the system as an emulated SuperSpeed USB device with this serial number",
        cxxopts::value<std::string>())(
        "usb-foreign",
        "Also plug another instrument's device with this VVVV:PPPP id and the same vendor-class bulk endpoints; it "
        "never answers, and qel_sim reports at the end every request the host made to it",
        cxxopts::value<std::string>());
    AddModelOptions(options);
    AddNetworkOptions(options);
    // Everything after "--" is the command to run inside the USB test bed.
    int own_argc = argc;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--") continue;
        own_argc = i;
        command.assign(argv + i + 1, argv + argc);
        break;
    }
    AddSerialOptions(options);
    try {
        const cxxopts::ParseResult parsed = options.parse(own_argc, argv);
        if (parsed.count("help")) {
            result.help = true;
            // The help text lists the groups in this order, followed by the profile list.
            result.text =
                options.help({"", "System", "Firmware", "Faults", "Timing", "Network", "Serial line", "USB"}) +
                "\nProfiles:\n" + DescribeProfiles() +
                "\nWith --usb-ftdi or --usb-ss, COMMAND runs inside the emulated USB test bed (with\n"
                "umockdev's preload) and qel_sim exits with its status; without COMMAND it serves\n"
                "until SIGINT or SIGTERM.\n";
            return result;
        }
        if (parsed.count("write-sample")) {
            // An image to try the utility with; nothing is served.
            result.write_sample = Text(parsed, "write-sample");
            result.sample_bytes = kSampleImageBytes;
            // The optional BYTES is the only positional argument allowed with --write-sample.
            if (parsed.unmatched().size() > 1)
                throw std::invalid_argument("--write-sample FILE [BYTES]: unexpected argument '" +
                                            parsed.unmatched()[1] + "'");
            if (!parsed.unmatched().empty()) {
                // BYTES may be at most 64 MiB and must be a positive multiple of 4: 1000 is
                // accepted, 1002 is refused.
                result.sample_bytes = Number(parsed.unmatched().front(), 64u << 20, "--write-sample BYTES");
                if (result.sample_bytes == 0 || result.sample_bytes % 4 != 0)
                    throw std::invalid_argument("--write-sample BYTES: a positive multiple of 4");
            }
            return result;
        }
        // Outside --write-sample, any positional argument is refused.
        if (!parsed.unmatched().empty())
            throw std::invalid_argument("unexpected argument '" + parsed.unmatched().front() + "'");
        result.config.stdio = parsed.count("stdio") != 0;
        const bool ftdi = parsed.count("usb-ftdi") != 0;
        const bool superspeed = parsed.count("usb-ss") != 0;
        // The two USB front ends cannot be combined.
        if (ftdi && superspeed) throw std::invalid_argument("--usb-ftdi and --usb-ss: choose one");
        if (ftdi || superspeed) {
            UsbFrontEndOptions& usb = result.config.usb_options;
            result.config.usb = true;
            usb.kind = ftdi ? UsbKind::Ftdi : UsbKind::SuperSpeed;
            usb.serial = Text(parsed, ftdi ? "usb-ftdi" : "usb-ss");
            if (usb.serial.empty())
                throw std::invalid_argument(std::string(ftdi ? "--usb-ftdi" : "--usb-ss") + ": a serial number");
            usb.command = command;
            if (parsed.count("usb-foreign")) {
                const std::string id = Text(parsed, "usb-foreign");
                const auto colon = id.find(':');
                std::size_t vendor_end = 0;
                std::size_t product_end = 0;
                unsigned long vendor = 0;
                unsigned long product = 0;
                try {
                    // Both halves are parsed as hexadecimal. If there is no colon, colon + 1 wraps
                    // to 0, but the check below still refuses the id.
                    vendor = std::stoul(id.substr(0, colon), &vendor_end, 16);
                    product = std::stoul(id.substr(colon + 1), &product_end, 16);
                } catch (const std::exception&) {
                    // A parse failure zeroes both end positions, so the check below throws.
                    vendor_end = product_end = 0;
                }
                // Each half must be used up entirely and fit in 16 bits: "abcd:1234" gives 0xABCD
                // and 0x1234, while "abcd:12345" is refused.
                if (colon == std::string::npos || vendor_end != colon || product_end != id.size() - colon - 1 ||
                    vendor > 0xFFFF || product > 0xFFFF)
                    throw std::invalid_argument("--usb-foreign: an id such as abcd:1234");
                usb.foreign = {static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product)};
            }
        } else if (parsed.count("usb-foreign")) {
            throw std::invalid_argument("--usb-foreign needs --usb-ftdi or --usb-ss");
        } else if (own_argc != argc) {
            // A command after "--" only runs inside the USB test bed, so without USB it is an
            // error.
            throw std::invalid_argument("a command after -- needs --usb-ftdi or --usb-ss");
        }
        std::string error;
        // Model errors come back as text; ok false stops the steps below.
        if (!ApplyModelOptions(parsed, result.config, error)) {
            result.ok = false;
            result.text = error;
        }
        // The system answers its serial-number read with the USB serial
        // unless told otherwise, as a real unit's two numbers agree.
        if (result.ok && result.config.usb && !parsed.count("serial"))
            result.config.profile.serial = result.config.usb_options.serial;
        if (result.ok)
            result.config.net = NetworkOptionsFrom(parsed, result.config.profile.serial, result.config.network);
        if (result.ok) result.config.pty = SerialOptionsFrom(parsed, result.config.serial);
        // Each bool counts as 0 or 1; serving no way at all is allowed, but more than one is
        // refused.
        if (result.ok &&
            int{result.config.stdio} + int{result.config.net} + int{result.config.pty} + int{result.config.usb} > 1)
            throw std::invalid_argument(
                "serve one way only: --stdio, --pty LINK, --net ADDRESS, --usb-ftdi or --usb-ss");
    } catch (const std::exception& e) {
        // Any exception thrown above becomes ok false with its message.
        result.ok = false;
        result.text = e.what();
    }
    return result;
}

}  // namespace QelSim
