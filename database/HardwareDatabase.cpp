/*
 * Looks up a hardware magic number in the SQLite image compiled into the program. LookupMagic
 * points the in-memory file layer at that image, registers the layer, opens the database read-only
 * through it and runs one query, feeding each row to LookupMagicRow. That callback dispatches on
 * the row's first column to the controller or synthesiser store. Each store fills a fresh
 * capabilities struct by column name, using member-pointer tables and the Convert functions, then
 * replaces the matching record in the system.
 */
#include "database/HardwareDatabase.h"

#include "database/HardwareDatabaseImage.h"
#include "database/MemoryVfs.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace Qel {

namespace {

// Frequency columns are stored in megahertz; "12.5" becomes 12500000.0 Hz.
constexpr double kHertzPerMegahertz = 1000000.0;

bool Is(const char* text, const char* expected) {
    return std::strcmp(text, expected) == 0;
}

// A column of a database row and the capabilities field it fills.
template <class Caps, class Field>
struct Column {
    const char* name;
    // A pointer to member, so one table both matches a column name and says where its value goes.
    Field Caps::*field;
};

// A column name missing from these tables and not handled by name in a store lambda is silently
// ignored.
constexpr Column<ControllerCaps, int> kControllerIntegers[] = {
    {"nSynth", &ControllerCaps::nSynth},
    {"MaxImageSize", &ControllerCaps::MaxImageSize},
};
constexpr Column<ControllerCaps, bool> kControllerFlags[] = {
    {"FastTransfer", &ControllerCaps::FastTransfer},
    {"SimultaneousPlayback", &ControllerCaps::SimultaneousPlayback},
    {"RemoteUpgrade", &ControllerCaps::RemoteUpgrade},
};
constexpr Column<SynthCaps, int> kSynthIntegers[] = {
    {"FreqBits", &SynthCaps::FreqBits},
    {"AmplBits", &SynthCaps::AmplBits},
    {"PhsBits", &SynthCaps::PhsBits},
    {"LUTDepth", &SynthCaps::LUTDepth},
    {"LUTAmplBits", &SynthCaps::LUTAmplBits},
    {"LUTPhaseBits", &SynthCaps::LUTPhaseBits},
    {"LUTSyncAnlgBits", &SynthCaps::LUTSyncAnlgBits},
    {"LUTSyncDigBits", &SynthCaps::LUTSyncDigBits},
    {"Channels", &SynthCaps::Channels},
};
// Given in megahertz, kept in hertz.
constexpr Column<SynthCaps, double> kSynthFrequencies[] = {
    {"LowerFreq", &SynthCaps::LowerFreq},
    {"UpperFreq", &SynthCaps::UpperFreq},
};

// The field of `caps` that column `name` fills, when `columns` lists it; else null.
template <class Caps, class Field, std::size_t N>
Field* FieldOf(Caps& caps, const Column<Caps, Field> (&columns)[N], const char* name) {
    // Linear search with an exact, case-sensitive match; the first entry that matches wins.
    for (const Column<Caps, Field>& column : columns) {
        if (Is(name, column.name)) {
            return &(caps.*column.field);
        }
    }
    return nullptr;
}

// Walks the columns of a row after the first (its key): the model number and
// description are kept, every other column with a value goes to `store`.
// A value that does not convert leaves its field at the default.
template <class Store>
void ReadRow(int columns, char** values, char** names, std::string& model, std::string& description, Store store) {
    // Column 0 is the Type added by the query; the table's own columns (Type again, Magic, ...)
    // follow and fall through to store, which ignores names it does not know.
    for (int i = 1; i < columns; ++i) {
        const char* value = values[i];
        const char* name = names[i];
        // An SQL NULL leaves its field at the default.
        if (value == nullptr || name == nullptr) {
            continue;
        }
        if (Is(name, "ModelNum")) {
            model = value;
        } else if (Is(name, "Description")) {
            description = value;
        } else {
            store(name, value);
        }
    }
}

void StoreControllerRow(QELSystem& system, int columns, char** values, char** names) {
    ControllerCaps caps;
    std::string model;
    std::string description;
    ReadRow(columns, values, names, model, description, [&caps](const char* name, const char* value) {
        if (int* integer = FieldOf(caps, kControllerIntegers, name)) {
            // ConvertInteger writes only on success, so bad text leaves the default; "12.5" still
            // stores 12.
            ConvertInteger(value, *integer);
        } else if (bool* flag = FieldOf(caps, kControllerFlags, name)) {
            *flag = ConvertFlag(value);
        } else if (Is(name, "MaxImageRate")) {
            // Converted through a local so that MaxImageRate is assigned only when the conversion
            // succeeds.
            int rate = 0;
            if (ConvertInteger(value, rate)) {
                caps.MaxImageRate = rate;
            }
        }
    });
    // Any firmware version or file-system table the controller record held before is replaced by
    // empty values.
    system.Controller() = QELController(model, description, caps, FirmwareVersion{}, FileSystemTable{});
}

void StoreSynthesiserRow(QELSystem& system, int columns, char** values, char** names) {
    SynthCaps caps;
    std::string model;
    std::string description;
    ReadRow(columns, values, names, model, description, [&caps](const char* name, const char* value) {
        double decimal = 0.0;
        if (int* integer = FieldOf(caps, kSynthIntegers, name)) {
            ConvertInteger(value, *integer);
        } else if (double* frequency = FieldOf(caps, kSynthFrequencies, name)) {
            if (ConvertDecimal(value, decimal)) {
                *frequency = decimal * kHertzPerMegahertz;
            }
        } else if (Is(name, "SysClock")) {
            // The synchronisation clock runs at a quarter of the system clock.
            if (ConvertDecimal(value, decimal)) {
                // For example, SysClock "100" gives SysClock 1.0e8 Hz and SyncClock 2.5e7 Hz.
                caps.SysClock = decimal * kHertzPerMegahertz;
                caps.SyncClock = decimal * 0.25 * kHertzPerMegahertz;
            }
        } else if (Is(name, "RemoteUpgrade")) {
            caps.RemoteUpgrade = ConvertFlag(value);
        }
    });
    // Replaces the whole synthesiser record, including any EEPROM table it held, with an empty
    // one.
    system.Synthesiser() = QELSynthesiser(model, description, caps, FirmwareVersion{}, SynthEEPROMTable{}, nullptr);
}

}  // namespace

bool ConvertFlag(const char* text) {
    return text != nullptr && (Is(text, "TRUE") || Is(text, "True") || Is(text, "true"));
}

bool ConvertInteger(const char* text, int& value) {
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    // strtol sets errno only on error, so a stale ERANGE from earlier code would otherwise reject
    // valid text.
    errno = 0;
    const long converted = std::strtol(text, &end, 10);
    // Where long is wider than int, this range test rejects "3000000000"; where both are 32-bit,
    // ERANGE does.
    if (end == text || errno == ERANGE || converted < std::numeric_limits<int>::min() ||
        converted > std::numeric_limits<int>::max()) {
        return false;
    }
    value = static_cast<int>(converted);
    return true;
}

bool ConvertDecimal(const char* text, double& value) {
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double converted = std::strtod(text, &end);
    // Both overflow ("1e400") and underflow can set ERANGE, and either one fails the conversion.
    if (end == text || errno == ERANGE) {
        return false;
    }
    value = converted;
    return true;
}

int LookupMagicRow(void* context, int columns, char** values, char** names) {
    if (columns < 2 || names == nullptr || names[0] == nullptr || !Is(names[0], "Type")) {
        // A non-zero return makes sqlite3_exec stop with SQLITE_ABORT, so LookupMagic returns
        // false.
        return -1;
    }
    auto& system = *static_cast<QELSystem*>(context);
    const char* kind = values[0];
    if (kind == nullptr) {
        // A NULL Type skips the row but lets the query go on.
        return 0;
    }
    if (Is(kind, "Controller")) {
        StoreControllerRow(system, columns, values, names);
    } else if (Is(kind, "Synthesiser")) {
        StoreSynthesiserRow(system, columns, values, names);
    }
    return 0;
}

bool LookupMagic(QELSystem& system, std::uint16_t magic) {
    const std::span<const unsigned char> image = HardwareDatabaseImage();
    if (image.empty()) {
        return false;
    }
    // The image must be set before opening, because VfsOpen takes its data pointer and size at
    // that moment.
    SetMemoryVfsImage(image.data(), static_cast<std::int64_t>(image.size()));
    if (RegisterMemoryVfs() != SQLITE_OK) {
        return false;
    }
    sqlite3* database = nullptr;
    if (sqlite3_open_v2("_", &database, SQLITE_OPEN_READONLY, kMemoryVfsName) != SQLITE_OK) {
        // sqlite3_open_v2 can hand back a handle even when it fails, and sqlite3_close accepts
        // null, so closing here is needed in both cases.
        sqlite3_close(database);
        return false;
    }
    // magic is an unsigned 16-bit value, so the text holds only digits and needs no quoting or
    // binding.
    const std::string statement = "SELECT Type, * FROM hwlist WHERE Magic = " + std::to_string(magic);
    const int result = sqlite3_exec(database, statement.c_str(), LookupMagicRow, &system, nullptr);
    sqlite3_close(database);
    return result == SQLITE_OK;
}

}  // namespace Qel
