// Feeds arbitrary bytes to every USB descriptor parser as the table a device
// might return, and checks what the parsers promise about their results.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "usb/UsbDescriptors.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// Parses the same bytes with or without companion descriptors; a failed parse is not checked, only
// what a successful one reports.
void Configuration(std::span<const std::uint8_t> bytes, bool read_companions) {
    const auto config = Qel::ParseConfiguration(bytes, read_companions);
    if (!config) {
        return;
    }
    Check(config->total_length <= bytes.size());
    Check(config->settings.size() <= 255);
    std::size_t endpoints = 0;
    for (const auto& setting : config->settings) {
        // Each listed setting counts itself, so its interface number must report at least one
        // alternate setting.
        Check(config->AltSettingCount(setting.number) >= 1);
        for (const auto& e : setting.endpoints) {
            Check(read_companions || !e.has_companion);
            const std::uint32_t size = Qel::EffectivePacketSize(e);
            Check(size <= 2047u * 4 * 256 * 4);
            ++endpoints;
        }
    }
    // Every endpoint took at least 7 bytes of the table.
    Check(endpoints * 7 <= config->total_length);
    for (const std::uint8_t number : Qel::CandidateInterfaces(*config)) {
        Check(config->AltSettingCount(number) >= 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    // The same input runs in both companion modes, so the check that no companion was read when
    // they were not requested gets exercised.
    Configuration(bytes, true);
    Configuration(bytes, false);
    if (const auto bos = Qel::ParseBos(bytes)) {
        Check(*Qel::BosTotalLength(bytes) <= size);
    }
    if (const auto device = Qel::ParseDeviceDescriptor(bytes)) {
        Check(size >= 18);
    }
    const std::u16string text = Qel::StringDescriptorText(bytes);
    // Each UTF-16 unit takes two bytes after a two-byte header, so 10 input bytes allow at most 4
    // units; inputs shorter than 2 still allow an empty result.
    Check(text.size() * 2 + 2 <= (size < 2 ? 2 : size));
    const std::uint16_t language = Qel::ChooseLanguageId(bytes);
    Check(language == 0 || size >= 4);
    // The timeout may grow by at most one second per 1000 bytes plus one, so 2500 bytes allow at
    // most 3.
    Check(Qel::ControlTimeoutSeconds(size) <= size / 1000 + 1);
    return 0;
}
