/*
 * Turns the Network group of qel_sim's command line into NetworkOptions. AddNetworkOptions
 * declares the flags on a cxxopts parser. After parsing, NetworkOptionsFrom copies each value that
 * was given into the caller's NetworkOptions and keeps the defaults for the rest. A value that
 * cannot be used throws std::runtime_error, leaving `network` partly filled.
 */
#include "sim/network/NetworkOptions.h"

#include <cxxopts.hpp>

#include <stdexcept>

#include "sim/Frame.h"

namespace QelSim {

// The bytes come from EncodeDeviceFrame, so they follow whatever frame layout it writes.
std::vector<std::uint8_t> SampleInterruptReport() {
    DeviceFrame frame;
    frame.id = kIdData;
    frame.hdr = kHdrAcknowledge;
    frame.addr = 3;
    frame.payload = {0x01, 0x00, 0x02, 0x00};
    return EncodeDeviceFrame(frame);
}

void AddNetworkOptions(cxxopts::Options& options) {
    // Options declared without a value type are flags; NetworkOptionsFrom reads them through
    // result.count.
    options.add_options("Network")(
        "net", "Serve reports (TCP 28244), discovery (UDP 28242) and TFTP (UDP 69) on this IPv4 address",
        cxxopts::value<std::string>())("no-back-channel", "Do not connect back to the host's port 28245")(
        "interrupt-after-connect", "Send one interrupt report over the back channel once it is connected")(
        "no-mac", "Leave the \"MAC: \" line out of discovery answers")("answer-twice",
                                                                       "Answer every discovery question twice")(
        "silent-answers", "Also answer discovery N times from addresses that nothing holds", cxxopts::value<int>())(
        "malformed-answer", "Broken discovery answers: no-final-lf, bare-lf, oversized or no-sno",
        cxxopts::value<std::string>())("mac", "MAC address in discovery answers", cxxopts::value<std::string>())(
        "tftp-load", "Preload a TFTP memory area: NAME=FILE (repeatable)", cxxopts::value<std::vector<std::string>>())(
        "tftp-dump", "Also write completed TFTP uploads into this directory", cxxopts::value<std::string>());
}

bool NetworkOptionsFrom(const cxxopts::ParseResult& result, const std::string& serial_number, NetworkOptions& network) {
    // Without --net this returns false and leaves `network` untouched.
    if (result.count("net") == 0) return false;
    network.address = result["net"].as<std::string>();
    network.requested_ip = network.address;
    // An empty serial number keeps the default in the struct.
    if (!serial_number.empty()) network.serial_number = serial_number;
    network.back_channel = result.count("no-back-channel") == 0;
    if (result.count("interrupt-after-connect")) network.interrupt_after_connect = SampleInterruptReport();
    network.mac_line = result.count("no-mac") == 0;
    // Sets 2 with --answer-twice and 1 otherwise, replacing any earlier value.
    network.answer_count = result.count("answer-twice") ? 2 : 1;
    if (result.count("silent-answers")) {
        network.silent_answers = result["silent-answers"].as<int>();
        // The range check runs after the assignment, so an out-of-range value is already stored
        // when this throws.
        if (network.silent_answers < 0 || network.silent_answers > 1000)
            throw std::runtime_error("--silent-answers wants 0 to 1000");
    }
    if (result.count("mac")) network.mac = result["mac"].as<std::string>();
    if (result.count("malformed-answer")) {
        const std::string kind = result["malformed-answer"].as<std::string>();
        // Only these four exact lower-case names are accepted; any other spelling throws.
        if (kind == "no-final-lf")
            network.malformed = MalformedAnswer::NoFinalLineFeed;
        else if (kind == "bare-lf")
            network.malformed = MalformedAnswer::BareLineFeeds;
        else if (kind == "oversized")
            network.malformed = MalformedAnswer::Oversized;
        else if (kind == "no-sno")
            network.malformed = MalformedAnswer::NoSerialNumber;
        else
            throw std::runtime_error("unknown --malformed-answer kind: " + kind);
    }
    if (result.count("tftp-load")) {
        for (const auto& item : result["tftp-load"].as<std::vector<std::string>>()) {
            // The split is at the first '=': "A=b=c" gives name "A" and file "b=c", and "=x" gives
            // an empty name.
            const auto equals = item.find('=');
            if (equals == std::string::npos) throw std::runtime_error("--tftp-load wants NAME=FILE: " + item);
            // A name given twice keeps its last file.
            network.tftp_load[item.substr(0, equals)] = item.substr(equals + 1);
        }
    }
    // The directory is stored as given; nothing here checks that it exists.
    if (result.count("tftp-dump")) network.tftp_dump_dir = result["tftp-dump"].as<std::string>();
    return true;
}

}  // namespace QelSim
