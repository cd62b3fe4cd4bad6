/*
 * Converts the synthesiser's EEPROM table to and from its byte image, and runs the blocking read
 * and write of that image through an EEPROM object and a supervisor that waits for its events.
 * ParseEntry and EntryImage handle one 15-byte entry; ParseTable and TableImage add the header
 * with the magic bytes, count and version. Read and Write first fetch the magic number from
 * register 0, arm the supervisor, start the EEPROM operation and then wait up to the bound. A
 * writer either owns its EEPROM and supervisor or borrows a reader's, and only the owner
 * subscribes and unsubscribes the supervisor.
 */
#include "identity/SynthEEPROM.h"

#include <algorithm>

#include "messaging/IConnectionManager.h"
#include "messaging/IOReport.h"
#include "records/QELSystem.h"

namespace Qel {

namespace SynthEEPROMFormat {

namespace {

constexpr std::uint8_t kErasedVersion = 0xFF;

// Little-endian, with no sign extension: bytes 0x10 0x27 0x00 give 10000, and 0xFF 0xFF 0xFF give
// 16777215, not -1.
std::int32_t Read24(const std::uint8_t* bytes) {
    return static_cast<std::int32_t>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16));
}

// Only the low 24 bits of the value are stored; higher bits are dropped.
void Write24(std::uint8_t* bytes, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    bytes[0] = static_cast<std::uint8_t>(v & 0xFF);
    bytes[1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    bytes[2] = static_cast<std::uint8_t>((v >> 16) & 0xFF);
}

}  // namespace

SynthEEPROMEntry ParseEntry(std::span<const std::uint8_t, kEntrySize> image) {
    SynthEEPROMEntry entry;
    const std::uint8_t type = image[0] & 0x0F;
    // Any other type nibble reads as 0, the empty entry; for example a first byte of 0x85 gives
    // type 0 with the flag set.
    entry.Type = (type == 1 || type == 2 || type == 3 || type == 15) ? type : 0;
    entry.Flag = (image[0] & 0x80) != 0;
    entry.ValueA = Read24(&image[1]);
    entry.ValueB = Read24(&image[4]);
    // The name is always kNameSize characters long: reading stops at the first zero byte and
    // leaves the rest as NULs, and unprintable bytes become spaces.
    entry.Name.assign(kNameSize, '\0');
    for (std::size_t i = 0; i < kNameSize; ++i) {
        const std::uint8_t c = image[7 + i];
        if (c == 0) {
            break;
        }
        // Printable as the C locale has it, whatever locale the program set.
        entry.Name[i] = (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : ' ';
    }
    return entry;
}

std::array<std::uint8_t, kEntrySize> EntryImage(const SynthEEPROMEntry& entry) {
    std::array<std::uint8_t, kEntrySize> image{};
    // Only the low nibble of Type is kept, so bits 4 to 6 of the first byte are always zero.
    image[0] = static_cast<std::uint8_t>((entry.Type & 0x0F) | (entry.Flag ? 0x80 : 0x00));
    Write24(&image[1], entry.ValueA);
    Write24(&image[4], entry.ValueB);
    // Longer names are cut to 8 bytes; shorter ones leave the zero-initialised bytes as padding.
    for (std::size_t i = 0; i < kNameSize && i < entry.Name.size(); ++i) {
        image[7 + i] = static_cast<std::uint8_t>(entry.Name[i]);
    }
    return image;
}

SynthEEPROMTable BlankTable() {
    return SynthEEPROMTable{};
}

SynthEEPROMTable ParseTable(std::span<const std::uint8_t> area, std::span<const std::uint8_t> magic) {
    if (area.size() < 2 || magic.size() != 2 || area[0] != magic[0] || area[1] != magic[1]) {
        return BlankTable();
    }
    if (area.size() < 4) {
        return BlankTable();
    }
    const std::uint8_t version = area[3];
    // Only versions 0, kWrittenVersion and the erased value 0xFF get past this check.
    if (version != kErasedVersion && version > kWrittenVersion) {
        return BlankTable();
    }
    SynthEEPROMTable table;
    // A count above kEntryCount is clamped, so a stored count of 200 reads 33 entries.
    table.Count = std::min<std::uint8_t>(area[2], SynthEEPROMTable::kEntryCount);
    table.Version = version;
    for (std::size_t i = 0; i < table.Count; ++i) {
        // Entry i starts after the 8-byte header; entry 2, for example, is at 8 + 15 * 2 = 38.
        const std::size_t offset = kHeaderSize + kEntrySize * i;
        if (offset + kEntrySize > area.size()) {
            break;  // a short read: the rest stays blank rather than made up
        }
        table.Entries[i] = ParseEntry(std::span<const std::uint8_t, kEntrySize>(area.data() + offset, kEntrySize));
    }
    // A table is valid even when a short area left some of its entries blank.
    table.Valid = true;
    return table;
}

std::vector<std::uint8_t> TableImage(const SynthEEPROMTable& table, std::span<const std::uint8_t> magic) {
    const std::size_t count = std::min<std::size_t>(table.Count, SynthEEPROMTable::kEntryCount);
    std::vector<std::uint8_t> image(magic.begin(), magic.end());
    image.push_back(static_cast<std::uint8_t>(count));
    // The version written is always kWrittenVersion, whatever table.Version holds.
    image.push_back(kWrittenVersion);
    // Pads the header to kHeaderSize; two magic bytes and count 2 give 2 + 1 + 1 + 4 + 30 = 38
    // bytes.
    image.insert(image.end(), 4, 0xFF);
    for (std::size_t i = 0; i < count; ++i) {
        const auto entry = EntryImage(table.Entries[i]);
        image.insert(image.end(), entry.begin(), entry.end());
    }
    return image;
}

}  // namespace SynthEEPROMFormat

namespace {

constexpr int kSynthRegisterType = 0x07;

// The synthesiser's register 0 holds its magic number, the key that ties an
// EEPROM image to the synthesiser it belongs to.
bool ReadMagicBytes(QELSystem& system, std::vector<std::uint8_t>& magic) {
    IConnectionManager* manager = system.Conn();
    if (manager == nullptr) {
        return false;
    }
    HostReport request(kSynthRegisterType, HostReport::Read, 0);
    request.LEN = 2;
    const DeviceReport reply = manager->SendAndWait(request);
    // A corrupted magic number would tie the image to the wrong synthesiser,
    // and a writer would stamp it onto the device.
    if (!reply.IsComplete() || reply.HasCrcError()) {
        return false;
    }
    // The payload is taken at any length; ParseTable gives a blank table and Write refuses unless
    // it is two bytes.
    magic = reply.Payload();
    return true;
}

// Both EEPROM users wait for the same three events, in this order.
constexpr int kSupervisedEvents[] = {EEPROMEvent::WriteDone, EEPROMEvent::ReadDone, EEPROMEvent::TransferError};

void AttachSupervisor(EEPROM& eeprom, EEPROMSupervisor& supervisor) {
    for (int event : kSupervisedEvents) {
        eeprom.Subscribe(event, &supervisor);
    }
}

void DetachSupervisor(EEPROM& eeprom, EEPROMSupervisor& supervisor) {
    for (int event : kSupervisedEvents) {
        eeprom.Unsubscribe(event, &supervisor);
    }
}

}  // namespace

// ---------------------------------------------------------------------------

SynthEEPROMReader::SynthEEPROMReader(QELSystem& system, std::chrono::milliseconds wait_bound)
    : system_(system),
      eeprom_(std::make_unique<EEPROM>(system)),
      supervisor_(std::make_unique<EEPROMSupervisor>()),
      wait_bound_(wait_bound) {
    // The supervisor stays subscribed for the reader's whole life and is shared with any writer
    // ClearEntry makes.
    AttachSupervisor(*eeprom_, *supervisor_);
}

SynthEEPROMReader::~SynthEEPROMReader() {
    // Unsubscribes before either object is destroyed, so the EEPROM keeps no pointer to a freed
    // supervisor.
    DetachSupervisor(*eeprom_, *supervisor_);
    supervisor_.reset();
    eeprom_.reset();
}

SynthEEPROMTable SynthEEPROMReader::Read() {
    if (!system_.Synthesiser().IsValid()) {
        return SynthEEPROMFormat::BlankTable();
    }
    std::vector<std::uint8_t> magic;
    if (!ReadMagicBytes(system_, magic)) {
        return SynthEEPROMFormat::BlankTable();
    }
    // Arming comes before the operation is started, so its completion event cannot arrive before
    // the supervisor is ready for it.
    supervisor_->Arm();
    if (eeprom_->ReadEEPROM() <= 0) {
        return SynthEEPROMFormat::BlankTable();  // nothing queued: no event will come
    }
    if (!supervisor_->WaitUntilDone(wait_bound_) || supervisor_->Failed) {
        return SynthEEPROMFormat::BlankTable();
    }
    const std::vector<std::uint8_t> area = eeprom_->EEPROMData();
    return SynthEEPROMFormat::ParseTable(area, magic);
}

bool SynthEEPROMReader::ClearEntry(int index) {
    if (!system_.Synthesiser().IsValid() || index < 0 || index >= SynthEEPROMTable::kEntryCount) {
        return false;
    }
    // Works on the copy held in the system record, not on a fresh read of the device.
    SynthEEPROMTable table = system_.Synthesiser().EEPROMTable();
    const auto slot = static_cast<std::size_t>(index);
    if (table.Entries[slot].Type == 0) {
        return false;
    }
    table.Entries[slot] = SynthEEPROMEntry{};
    int count = 0;
    // The count becomes one past the highest entry left: with entries 0 and 5 set, clearing 5
    // gives count 1, and clearing 0 leaves count 6 with a blank entry 0.
    for (int i = SynthEEPROMTable::kEntryCount - 1; i >= 0; --i) {
        if (table.Entries[static_cast<std::size_t>(i)].Type != 0) {
            count = i + 1;
            break;
        }
    }
    table.Count = static_cast<std::uint8_t>(count);
    // The borrowed reader's EEPROM and supervisor are already subscribed, so this writer adds no
    // subscription.
    SynthEEPROMWriter writer(system_, table, *eeprom_, *supervisor_, wait_bound_);
    // The result is ignored; a failed write leaves the record's table unchanged.
    writer.Write();
    return true;
}

// ---------------------------------------------------------------------------

SynthEEPROMWriter::SynthEEPROMWriter(QELSystem& system, SynthEEPROMTable table, std::chrono::milliseconds wait_bound)
    : system_(system),
      own_eeprom_(std::make_unique<EEPROM>(system)),
      own_supervisor_(std::make_unique<EEPROMSupervisor>()),
      eeprom_(*own_eeprom_),
      supervisor_(*own_supervisor_),
      table_(std::move(table)),
      wait_bound_(wait_bound) {
    // Only a writer that owns its pair subscribes; the borrowing constructor leaves the reader's
    // subscription as it is.
    AttachSupervisor(eeprom_, supervisor_);
}

SynthEEPROMWriter::SynthEEPROMWriter(QELSystem& system, SynthEEPROMTable table, EEPROM& eeprom,
                                     EEPROMSupervisor& supervisor, std::chrono::milliseconds wait_bound)
    : system_(system), eeprom_(eeprom), supervisor_(supervisor), table_(std::move(table)), wait_bound_(wait_bound) {}

SynthEEPROMWriter::~SynthEEPROMWriter() {
    // A borrowed pair belongs to the reader, which unsubscribes it itself.
    if (own_eeprom_) {
        DetachSupervisor(*own_eeprom_, *own_supervisor_);
    }
    own_supervisor_.reset();
    own_eeprom_.reset();
}

bool SynthEEPROMWriter::Write() {
    if (!system_.Synthesiser().IsValid()) {
        return false;
    }
    std::vector<std::uint8_t> magic;
    // An image behind a magic number of another length would be misaligned
    // for every reader; refuse it rather than corrupt the table.
    if (!ReadMagicBytes(system_, magic) || magic.size() != 2) {
        return false;
    }
    supervisor_.Arm();
    eeprom_.SetEEPROMData(SynthEEPROMFormat::TableImage(table_, magic));
    if (!eeprom_.WriteEEPROM()) {
        return false;  // nothing queued: no event will come
    }
    if (!supervisor_.WaitUntilDone(wait_bound_) || supervisor_.Failed) {
        return false;
    }
    const QELSynthesiser& current = system_.Synthesiser();
    // The record is rebuilt with every field taken from the current synthesiser except the table,
    // which becomes table_ exactly as given.
    system_.Synthesiser() = QELSynthesiser(current.Model(), current.Description(), current.Capabilities(),
                                           current.Version(), table_, current.AddOn());
    return true;
}

}  // namespace Qel
