// The synthesiser's EEPROM table area as the device returns it: the first two
// input bytes are the synthesiser's magic number, the rest the area (of any
// length, shorter or longer than a real one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "identity/SynthEEPROM.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::uint8_t> magic(data, 2);
    const std::span<const std::uint8_t> area(data + 2, size - 2);
    const Qel::SynthEEPROMTable table = Qel::SynthEEPROMFormat::ParseTable(area, magic);
    if (table.Entries.size() != Qel::SynthEEPROMTable::kEntryCount) std::abort();
    for (const Qel::SynthEEPROMEntry& entry : table.Entries) {
        if (entry.Name.size() > Qel::SynthEEPROMFormat::kNameSize) std::abort();
        // What was read can be written back.
        const auto image = Qel::SynthEEPROMFormat::EntryImage(entry);
        (void)Qel::SynthEEPROMFormat::ParseEntry(image);
    }
    if (table.Valid) (void)Qel::SynthEEPROMFormat::TableImage(table, magic);
    return 0;
}
