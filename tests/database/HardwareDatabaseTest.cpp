/*
 * Tests the lookup of hardware records by magic number in the embedded SQLite image. Query() opens
 * the image read-only through the in-memory layer and returns raw rows, so the schema and contents
 * can be checked directly. LookupMagic() is checked through the QELSystem it fills. The row
 * callback LookupMagicRow() and the ConvertFlag, ConvertInteger and ConvertDecimal helpers are fed
 * synthetic input to pin each conversion rule. MarkedSystem() gives records with recognisable
 * values, so a test can tell which record a lookup replaced and which it left alone.
 */
#include "database/HardwareDatabase.h"

#include "database/HardwareDatabaseImage.h"
#include "database/MemoryVfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Qel::ControllerCaps;
using Qel::FirmwareVersion;
using Qel::LookupMagic;
using Qel::QELController;
using Qel::QELOption;
using Qel::QELSynthesiser;
using Qel::QELSystem;
using Qel::SynthCaps;
using Qel::SynthEEPROMTable;

// Runs a query on the embedded image through the in-memory layer and returns
// every row as texts ("NULL" for NULL).
std::vector<std::vector<std::string>> Query(const std::string& sql) {
    // The image is installed and the layer registered on every call, so each query works whichever
    // test ran first; registering again must still return SQLITE_OK.
    const auto image = Qel::HardwareDatabaseImage();
    Qel::SetMemoryVfsImage(image.data(), static_cast<std::int64_t>(image.size()));
    EXPECT_EQ(Qel::RegisterMemoryVfs(), SQLITE_OK);
    sqlite3* database = nullptr;
    std::vector<std::vector<std::string>> rows;
    // SQLITE_OPEN_READONLY is required because the in-memory layer refuses any open for writing.
    if (sqlite3_open_v2("_", &database, SQLITE_OPEN_READONLY, Qel::kMemoryVfsName) == SQLITE_OK) {
        auto collect = [](void* context, int columns, char** values, char**) {
            auto& out = *static_cast<std::vector<std::vector<std::string>>*>(context);
            out.emplace_back();
            for (int i = 0; i < columns; ++i) {
                out.back().emplace_back(values[i] != nullptr ? values[i] : "NULL");
            }
            // A nonzero return would make sqlite3_exec stop the query and report SQLITE_ABORT.
            return 0;
        };
        EXPECT_EQ(sqlite3_exec(database, sql.c_str(), collect, &rows, nullptr), SQLITE_OK) << sql;
    } else {
        ADD_FAILURE() << "cannot open the embedded database";
    }
    // sqlite3_close runs on both paths. It does nothing on a null handle, and a failed open may
    // still have allocated a handle that must be freed.
    sqlite3_close(database);
    return rows;
}

// A system whose records are valid and recognisable, to see what a lookup changes.
QELSystem MarkedSystem() {
    // Each part differs from a default record: a valid EEPROM table with one entry, a version with
    // Major 1, a two-entry file-system table and a non-null add-on. A reset therefore shows as
    // Major -1, an empty table or a null add-on.
    QELSystem system;
    SynthEEPROMTable table;
    table.Valid = true;
    table.Count = 1;
    table.Entries[0].Type = 15;
    system.Controller() = QELController("KeepC", "kept controller", ControllerCaps{},
                                        Qel::DecodeVersion({0x0102, 3, 0x2574, 0}), Qel::FileSystemTable(2));
    system.Synthesiser() =
        QELSynthesiser("KeepS", "kept synthesiser", SynthCaps{}, Qel::DecodeVersion({0x0102, 3, 0x2574, 0}), table,
                       std::make_shared<const QELOption>("FX2"));
    return system;
}

TEST(HardwareDatabase, ImageHoldsTheElevenRowsInStorageOrder) {
    EXPECT_EQ(Query("PRAGMA page_size"), (std::vector<std::vector<std::string>>{{"1024"}}));
    EXPECT_EQ(Query("PRAGMA encoding"), (std::vector<std::vector<std::string>>{{"UTF-8"}}));
    // The Option row has a NULL Magic, and magic 50447 appears twice, once per kind; the lookup
    // tests below rely on both facts.
    const std::vector<std::vector<std::string>> expected = {
        {"1193", "Controller", "QelL"},      {"51195", "Synthesiser", "Qel4"},  {"19459", "Synthesiser", "QelI"},
        {"38909", "Synthesiser", "Qel-IAI"}, {"NULL", "Option", "NULL"},        {"44332", "Controller", "QelP"},
        {"53399", "Synthesiser", "Qel4b"},   {"61075", "Synthesiser", "Qel4b"}, {"47596", "Controller", "QelLb"},
        {"50447", "Synthesiser", "Ulix3"},   {"50447", "Controller", "Ulix3"},
    };
    EXPECT_EQ(Query("SELECT Magic, Type, ModelNum FROM hwlist ORDER BY rowid"), expected);
    EXPECT_EQ(Query("SELECT OptionId, Description FROM hwlist WHERE OptionId IS NOT NULL"),
              (std::vector<std::vector<std::string>>{{"0", "RF Amplifier Diagnostics Board"}}));

    // The row conversion goes by column name; the declared types are those of the table.
    const std::vector<std::pair<std::string, std::string>> columns = {
        {"Magic", "INTEGER"},
        {"ModelNum", "TEXT"},
        {"OptionId", "INTEGER"},
        {"Description", "TEXT"},
        {"Type", "TEXT"},
        {"nSynth", "INTEGER"},
        {"FastTransfer", "TEXT"},
        {"MaxImageSize", "INTEGER"},
        {"SimultaneousPlayback", "TEXT"},
        {"MaxImageRate", "INTEGER"},
        {"LowerFreq", "INTEGER"},
        {"UpperFreq", "INTEGER"},
        {"FreqBits", "INTEGER"},
        {"AmplBits", "INTEGER"},
        {"PhsBits", "INTEGER"},
        {"LUTDepth", "INTEGER"},
        {"LUTAmplBits", "INTEGER"},
        {"LUTPhaseBits", "INTEGER"},
        {"LUTSyncAnlgBits", "INTEGER"},
        {"LUTSyncDigBits", "INTEGER"},
        {"SysClock", "INTEGER"},
        {"Channels", "INTEGER"},
        {"RemoteUpgrade", "TEXT"},
    };
    const auto info = Query("SELECT name, type, \"notnull\" FROM pragma_table_info('hwlist')");
    ASSERT_EQ(info.size(), columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
        EXPECT_EQ(info[i][0], columns[i].first);
        EXPECT_EQ(info[i][1], columns[i].second);
        // Only Type is declared NOT NULL, and the table carries exactly one unique index.
        EXPECT_EQ(info[i][2], columns[i].first == "Type" ? "1" : "0");
    }
    EXPECT_EQ(Query("SELECT count(*) FROM pragma_index_list('hwlist') WHERE \"unique\" = 1"),
              (std::vector<std::vector<std::string>>{{"1"}}));
}

TEST(HardwareDatabase, SharedMagicFillsBothRecordsInOneLookup) {
    QELSystem system;
    // Magic 50447 matches a Synthesiser row and a Controller row, so a single call must fill both
    // records.
    ASSERT_TRUE(LookupMagic(system, 50447));

    const QELSynthesiser& s = system.Synthesiser();
    EXPECT_TRUE(s.IsValid());
    EXPECT_EQ(s.Model(), "Ulix3");
    EXPECT_EQ(s.Description(), "Ulix3 Synthesiser");
    EXPECT_DOUBLE_EQ(s.Capabilities().LowerFreq, 10e6);
    EXPECT_DOUBLE_EQ(s.Capabilities().UpperFreq, 160e6);
    EXPECT_DOUBLE_EQ(s.Capabilities().SysClock, 400e6);
    // SyncClock is not a column of the table; in every case here it is a quarter of SysClock, e.g.
    // 400e6 gives 100e6.
    EXPECT_DOUBLE_EQ(s.Capabilities().SyncClock, 100e6);
    EXPECT_EQ(s.Capabilities().Channels, 2);
    EXPECT_EQ(s.Capabilities().LUTDepth, 11);
    EXPECT_TRUE(s.Capabilities().RemoteUpgrade);

    const QELController& c = system.Controller();
    EXPECT_TRUE(c.IsValid());
    EXPECT_EQ(c.Model(), "Ulix3");
    EXPECT_EQ(c.Description(), "Ulix3 Controller");
    EXPECT_EQ(c.Capabilities().nSynth, 1);
    EXPECT_TRUE(c.Capabilities().FastTransfer);
    EXPECT_EQ(c.Capabilities().MaxImageSize, 10000000);
    EXPECT_TRUE(c.Capabilities().SimultaneousPlayback);
    EXPECT_DOUBLE_EQ(c.Capabilities().MaxImageRate, 1000000.0);
    EXPECT_FALSE(c.Capabilities().RemoteUpgrade);
}

TEST(HardwareDatabase, FractionalMegahertzBecomeHertz) {
    QELSystem system;
    ASSERT_TRUE(LookupMagic(system, 53399));
    const SynthCaps& caps = system.Synthesiser().Capabilities();
    // These frequencies are stored as decimal megahertz, so 12.288 becomes 12288000 Hz and 491.52
    // becomes 491520000 Hz.
    EXPECT_DOUBLE_EQ(caps.LowerFreq, 12288000.0);
    EXPECT_DOUBLE_EQ(caps.UpperFreq, 196608000.0);
    EXPECT_DOUBLE_EQ(caps.SysClock, 491520000.0);
    EXPECT_DOUBLE_EQ(caps.SyncClock, 122880000.0);
    EXPECT_EQ(system.Synthesiser().Model(), "Qel4b");
    // Only a Synthesiser row matched, so the controller stays a default record, which is not
    // valid.
    EXPECT_FALSE(system.Controller().IsValid());

    ASSERT_TRUE(LookupMagic(system, 61075));
    EXPECT_DOUBLE_EQ(system.Synthesiser().Capabilities().LowerFreq, 12500000.0);
    EXPECT_DOUBLE_EQ(system.Synthesiser().Capabilities().UpperFreq, 200660000.0);
}

TEST(HardwareDatabase, NegativeAndNullColumns) {
    QELSystem system;
    ASSERT_TRUE(LookupMagic(system, 19459));
    const SynthCaps& caps = system.Synthesiser().Capabilities();
    EXPECT_EQ(system.Synthesiser().Model(), "QelI");
    EXPECT_DOUBLE_EQ(caps.LowerFreq, 10e6);
    EXPECT_DOUBLE_EQ(caps.UpperFreq, 200e6);
    // A stored -1 is kept as -1, not treated as a missing value.
    EXPECT_EQ(caps.FreqBits, -1);
    EXPECT_EQ(caps.AmplBits, -1);
    EXPECT_EQ(caps.PhsBits, -1);
    EXPECT_EQ(caps.LUTDepth, -1);
    // NULL columns keep the defaults.
    EXPECT_EQ(caps.LUTAmplBits, 12);
    EXPECT_EQ(caps.LUTPhaseBits, 14);
    EXPECT_EQ(caps.LUTSyncAnlgBits, 12);
    EXPECT_EQ(caps.LUTSyncDigBits, 12);
    EXPECT_DOUBLE_EQ(caps.SysClock, 500e6);
    EXPECT_DOUBLE_EQ(caps.SyncClock, 125e6);
    EXPECT_EQ(caps.Channels, 4);
}

TEST(HardwareDatabase, ControllerRowLeavesTheSynthesiserAndResetsTheController) {
    QELSystem system = MarkedSystem();
    ASSERT_TRUE(LookupMagic(system, 1193));

    const QELController& c = system.Controller();
    EXPECT_TRUE(c.IsValid());
    EXPECT_EQ(c.Model(), "QelL");
    EXPECT_EQ(c.Description(), "Qel-Lite Controller");
    EXPECT_FALSE(c.Capabilities().FastTransfer);
    EXPECT_EQ(c.Capabilities().MaxImageSize, 4096);
    EXPECT_DOUBLE_EQ(c.Capabilities().MaxImageRate, 250000.0);
    // The row replaces the whole record: version and table go back to unread.
    EXPECT_EQ(c.Version().Major, -1);
    EXPECT_TRUE(c.FileSystem().empty());

    const QELSynthesiser& s = system.Synthesiser();
    EXPECT_EQ(s.Model(), "KeepS");
    EXPECT_EQ(s.Version().Major, 1);
    EXPECT_TRUE(s.EEPROMTable().Valid);
    ASSERT_NE(s.AddOn(), nullptr);
}

TEST(HardwareDatabase, SynthesiserRowResetsVersionTableAndAddOn) {
    QELSystem system = MarkedSystem();
    ASSERT_TRUE(LookupMagic(system, 51195));
    const QELSynthesiser& s = system.Synthesiser();
    EXPECT_EQ(s.Model(), "Qel4");
    EXPECT_EQ(s.Version().Major, -1);
    EXPECT_EQ(s.EEPROMTable(), SynthEEPROMTable{});
    EXPECT_EQ(s.AddOn(), nullptr);
    EXPECT_EQ(system.Controller().Model(), "KeepC");
}

TEST(HardwareDatabase, UnknownMagicSucceedsAndChangesNothing) {
    // 0, 1 and 0xFFFF match no row. The lookup still reports success and leaves both records as
    // they were, including the file-system table and the add-on.
    for (std::uint16_t magic : {0, 1, 0xFFFF}) {
        QELSystem system = MarkedSystem();
        EXPECT_TRUE(LookupMagic(system, magic));
        EXPECT_EQ(system.Controller().Model(), "KeepC");
        EXPECT_EQ(system.Controller().FileSystem().size(), 2u);
        EXPECT_EQ(system.Synthesiser().Model(), "KeepS");
        EXPECT_NE(system.Synthesiser().AddOn(), nullptr);
    }
}

// Feeds one synthetic row to the row callback.
int FeedRow(QELSystem& system, std::vector<const char*> names, std::vector<const char*> values) {
    // Arguments go in the order sqlite3_exec gives a callback: context, column count, values, then
    // column names. The const_cast is needed only because that signature takes char**.
    return Qel::LookupMagicRow(&system, static_cast<int>(names.size()), const_cast<char**>(values.data()),
                               const_cast<char**>(names.data()));
}

TEST(HardwareDatabase, FlagTexts) {
    const std::pair<const char*, bool> cases[] = {
        {"TRUE", true},   {"True", true},  {"true", true},   {"yes", false}, {"1", false},
        {"FALSE", false}, {"tRUE", false}, {"TRUE ", false}, {"", false},
    };
    // Only the exact texts TRUE, True and true read as true; other mixes of case, a trailing
    // space, yes, 1 and the empty text all read as false.
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Qel::ConvertFlag(text), expected);
        QELSystem system;
        // The row leads with Type and repeats it as a second column, which is accepted; the three
        // flag columns all carry the text under test.
        ASSERT_EQ(FeedRow(system, {"Type", "Type", "FastTransfer", "SimultaneousPlayback", "RemoteUpgrade"},
                          {"Controller", "Controller", text, text, text}),
                  0);
        EXPECT_EQ(system.Controller().Capabilities().FastTransfer, expected);
        EXPECT_EQ(system.Controller().Capabilities().SimultaneousPlayback, expected);
        EXPECT_EQ(system.Controller().Capabilities().RemoteUpgrade, expected);
    }
}

TEST(HardwareDatabase, NumberConversions) {
    struct IntegerCase {
        const char* text;
        bool converts;
        int value;
    };
    // Leading spaces and a sign are accepted and reading stops at the first non-digit, so "12.5"
    // gives 12 and "+3x" gives 3. Text with no digits, or outside the int range, fails and leaves
    // the value at 99.
    const IntegerCase integers[] = {
        {"4096", true, 4096},
        {"12.5", true, 12},
        {"  -7", true, -7},
        {"+3x", true, 3},
        {"2147483647", true, 2147483647},
        {"2147483648", false, 99},
        {"-2147483649", false, 99},
        {"abc", false, 99},
        {"", false, 99},
        {"-", false, 99},
    };
    for (const IntegerCase& c : integers) {
        SCOPED_TRACE(c.text);
        int value = 99;
        EXPECT_EQ(Qel::ConvertInteger(c.text, value), c.converts);
        EXPECT_EQ(value, c.value);
    }

    struct DecimalCase {
        const char* text;
        bool converts;
        double value;
    };
    // "1e999" overflows a double, so the conversion fails and the value keeps 7.0.
    const DecimalCase decimals[] = {
        {"12.288", true, 12.288}, {"200", true, 200.0}, {"491.52", true, 491.52}, {" -1", true, -1.0},
        {"1e999", false, 7.0},    {"x", false, 7.0},    {"", false, 7.0},
    };
    for (const DecimalCase& c : decimals) {
        SCOPED_TRACE(c.text);
        double value = 7.0;
        EXPECT_EQ(Qel::ConvertDecimal(c.text, value), c.converts);
        EXPECT_DOUBLE_EQ(value, c.value);
    }
}

TEST(HardwareDatabase, RowCallbackRules) {
    QELSystem system = MarkedSystem();
    // Malformed rows abort the query.
    EXPECT_EQ(FeedRow(system, {"Type"}, {"Controller"}), -1);
    EXPECT_EQ(FeedRow(system, {"Kind", "Type"}, {"Controller", "Controller"}), -1);
    // Rows of other kinds change nothing.
    EXPECT_EQ(FeedRow(system, {"Type", "Description"}, {"Option", "RF Amplifier Diagnostics Board"}), 0);
    // A NULL Type value is skipped with 0 rather than refused.
    EXPECT_EQ(FeedRow(system, {"Type", "Description"}, {nullptr, "nothing"}), 0);
    EXPECT_EQ(system.Controller().Model(), "KeepC");
    EXPECT_EQ(system.Synthesiser().Model(), "KeepS");

    // A column the kind does not read is ignored; a text that does not convert
    // keeps the default; MaxImageRate takes the integer part.
    ASSERT_EQ(FeedRow(system, {"Type", "ModelNum", "LowerFreq", "nSynth", "MaxImageSize", "MaxImageRate"},
                      {"Controller", "M", "99", "two", "-5", "12.5"}),
              0);
    const ControllerCaps& caps = system.Controller().Capabilities();
    // LowerFreq is a synthesiser column and is skipped. "two" does not convert, so nSynth stays at
    // its default of 1, while "-5" is kept even though it is negative. Description is empty
    // because the row does not carry it and the record was reset.
    EXPECT_EQ(system.Controller().Model(), "M");
    EXPECT_EQ(system.Controller().Description(), "");
    EXPECT_EQ(caps.nSynth, 1);
    EXPECT_EQ(caps.MaxImageSize, -5);
    EXPECT_DOUBLE_EQ(caps.MaxImageRate, 12.0);

    // The later row of one kind wins.
    ASSERT_EQ(FeedRow(system, {"Type", "ModelNum", "SysClock"}, {"Synthesiser", "first", "100"}), 0);
    ASSERT_EQ(FeedRow(system, {"Type", "ModelNum"}, {"Synthesiser", "second"}), 0);
    EXPECT_EQ(system.Synthesiser().Model(), "second");
    // The second row replaces the whole record, so the SysClock of 100 from the first row is lost
    // and the default 500e6 returns.
    EXPECT_DOUBLE_EQ(system.Synthesiser().Capabilities().SysClock, 500e6);
}

}  // namespace
