/*
 * Turns host bytes into answer frames. Consume feeds bytes to the frame decoder, and for each
 * complete report it updates the counters and applies the silence faults. It then routes the
 * report by type through Handle to one register-set handler and gives the resulting Answer to
 * Emit, which builds the wire frame and applies the drop, garbage, CRC and header-bit faults.
 * Handlers only return an Answer, so Emit alone decides whether and how an answer leaves. The
 * Device holds the state those handlers share: the EEPROM image, the memory-transfer blocks, the
 * flash programmer driven by the injected clock, and the silent flag, which nothing in this file
 * clears.
 */
#include "sim/Device.h"

#include <algorithm>
#include <optional>

namespace QelSim {

namespace {

// Register reads answer exactly the number of bytes asked for.
std::vector<std::uint8_t> Fit(std::vector<std::uint8_t> value, std::size_t length) {
    // Pads with zeros or truncates: Fit(Le(0x1234, 2), 4) gives 34 12 00 00, and with length 1
    // only 34 remains.
    value.resize(length, 0x00);
    return value;
}

// Lowest byte first, `bytes` bytes of `value`: Le(0x1234, 2) gives 34 12, and higher bytes beyond
// the count are left out.
std::vector<std::uint8_t> Le(std::uint32_t value, int bytes) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
    return out;
}

// Each 16-bit word of the version in turn, as two bytes, low byte first.
std::vector<std::uint8_t> VersionBytes(const FirmwareVersion& version) {
    std::vector<std::uint8_t> out;
    for (std::uint16_t word : version.Words()) {
        const auto bytes = Le(word, 2);
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// Every memory-transfer block is stored and read at this size; longer writes are cut to it and
// shorter ones zero-padded.
constexpr std::size_t kMemoryBlockSize = 64;

}  // namespace

// programmer_ is built from profile_ and faults_, so those members must stay declared before it. A
// buffer-size fault, when set, overrides the profile's timing value. The EEPROM starts as all
// 0xFF, with the encoded table copied in at kEepromTableAddress.
Device::Device(Profile profile, Faults faults, Clock clock)
    : profile_(std::move(profile)),
      faults_(std::move(faults)),
      clock_(clock ? std::move(clock) : Clock{[] { return std::chrono::steady_clock::now(); }}),
      programmer_(profile_, faults_.upgrade_error, faults_.buffer_size.value_or(profile_.timing.buffer_size)),
      eeprom_(kEepromSize, 0xFF) {
    const std::vector<std::uint8_t> table = EncodeEepromTable(profile_.eeprom, profile_.synth_magic);
    std::copy(table.begin(), table.end(), eeprom_.begin() + kEepromTableAddress);
}

void Device::SetFaults(const Faults& faults) {
    faults_ = faults;
    // The programmer keeps its own copy of the forced error and buffer size, so it is reconfigured
    // here; a run in progress and the counters are left as they are.
    programmer_.Configure(faults_.upgrade_error, faults_.buffer_size.value_or(profile_.timing.buffer_size));
}

// Runs the appending overload and cuts its byte stream at the recorded ends, one Output per
// answer: ends {5, 12} give bytes [0,5) and [5,12). Garbage put before an answer lands in that
// answer's Output.
std::vector<Output> Device::Consume(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> all;
    std::vector<std::size_t> ends;
    Consume(bytes, all, &ends);
    std::vector<Output> out;
    out.reserve(ends.size());
    std::size_t begin = 0;
    for (const std::size_t end : ends) {
        out.push_back({std::vector<std::uint8_t>(all.begin() + static_cast<std::ptrdiff_t>(begin),
                                                 all.begin() + static_cast<std::ptrdiff_t>(end))});
        begin = end;
    }
    return out;
}

void Device::Consume(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& answers,
                     std::vector<std::size_t>* ends) {
    // Read lazily and at most once per call, so every report decoded from one batch of bytes sees
    // the same time, and a call that completes no report never reads the clock.
    std::optional<std::chrono::steady_clock::time_point> now;
    decoder_.Feed(bytes, [&](const HostFrame& frame) {
        if (!now) now = clock_();
        ++counters_.messages;
        const std::uint8_t type = frame.ReportType();
        ++counters_.by_type[type];
        // A status poll is an upgrade-channel read of register 0; it is counted even when the
        // profile has no upgrade channel.
        if (type == 0x20 && frame.IsRead() && frame.addr == 0) ++counters_.status_polls;
        // The counters rise before this check, so the report that reaches the threshold is itself
        // the first one left unanswered: silent_from_message 3 answers reports 1 and 2 only.
        if (faults_.silent_from_message && counters_.messages >= *faults_.silent_from_message) silent_ = true;
        if (faults_.silent_from_status_poll && counters_.status_polls >= *faults_.silent_from_status_poll)
            silent_ = true;
        // A unit that has stopped answering has stopped listening too.
        if (silent_) {
            ++counters_.silenced;
            return;
        }
        // A corrupt report is rejected before dispatch, so its content never reaches a handler or
        // changes any state.
        if (!frame.crc_ok) {
            ++counters_.bad_crc;
            Emit(frame, Answer{true, {}}, answers, ends);
            return;
        }
        const Answer answer = Handle(frame, type, *now);
        // Only the file-system count fault sets unanswered; such a report adds no bytes and no
        // answer count.
        if (answer.unanswered) {
            ++counters_.silenced;
            return;
        }
        Emit(frame, answer, answers, ends);
    });
}

void Device::Emit(const HostFrame& frame, const Answer& answer, std::vector<std::uint8_t>& out,
                  std::vector<std::size_t>* ends) {
    // answers counts before the drop check, so drop_every 3 loses the 3rd, 6th and so on of all
    // answers, rejected ones included. A dropped answer also loses its garbage prefix and adds
    // nothing to ends.
    ++counters_.answers;
    if (answer.rejected) ++counters_.rejected;
    if (faults_.drop_every != 0 && counters_.answers % faults_.drop_every == 0) {
        ++counters_.dropped;
        return;
    }
    // A rejected answer carries the rejected id for reads and writes alike; otherwise a read gets
    // the data id and a write the acknowledge id.
    const std::uint8_t id = answer.rejected ? kIdRejected : (frame.IsRead() ? kIdData : kIdAcknowledge);
    std::uint8_t hdr =
        static_cast<std::uint8_t>((answer.rejected ? kHdrRejected : kHdrAcknowledge) | (frame.hdr & 0x0F));
    if (faults_.interlock) hdr |= kHdrInterlock;
    if (faults_.fault_bit) hdr |= kHdrFault;
    out.insert(out.end(), faults_.garbage_before.begin(), faults_.garbage_before.end());
    AppendDeviceFrame(id, hdr, frame.context, frame.addr, answer.payload, out);
    // XOR-ing the frame's last byte spoils its CRC. The same answers counter drives both cycles,
    // so with bad_crc_every equal to drop_every each answer due for a bad CRC has already been
    // dropped.
    if (faults_.bad_crc_every != 0 && counters_.answers % faults_.bad_crc_every == 0) out.back() ^= 0xFF;
    // The end offset includes the garbage prefix, which the Output-splitting Consume relies on.
    if (ends) ends->push_back(out.size());
}

// Any type not listed here, and the upgrade channel on a profile without one, gets a Rejected
// answer; the closing report 0x19 gets an empty acknowledge.
Device::Answer Device::Handle(const HostFrame& frame, std::uint8_t type, std::chrono::steady_clock::time_point now) {
    switch (type) {
        case 0x11:
            return Controller(frame);
        case 0x07:
            return Synthesiser(frame);
        case 0x15:
            return FileSystem(frame);
        case 0x12:
        case 0x14:
            return MemoryTransfer(frame);
        case 0x13:
            if (!frame.IsRead()) return Answer{true, {}};
            return Answer{false,
                          Fit(std::vector<std::uint8_t>(profile_.serial.begin(), profile_.serial.end()), frame.len)};
        case 0x02:
            return EepromAccess(frame);
        case 0x19:
            return Answer{};  // closing report
        case 0x20:
            if (!profile_.upgrade_channel) return Answer{true, {}};
            return UpgradeChannel(frame, now);
        default:
            return Answer{true, {}};
    }
}

Device::Answer Device::Controller(const HostFrame& frame) {
    // Read-only registers: each known address answers a profile value fitted to the requested
    // length, and any other address is rejected.
    if (!frame.IsRead()) return Answer{true, {}};
    switch (frame.addr) {
        case 0:
            return Answer{false, Fit(Le(profile_.controller_magic, 2), frame.len)};
        case 5:
            return Answer{false, Fit(VersionBytes(profile_.controller_version), frame.len)};
        case 48:
            return Answer{false, Fit(Le(profile_.single_image_points, 2), frame.len)};
        case 56:
            return Answer{false, Fit(std::vector<std::uint8_t>(profile_.single_image_uuid.begin(),
                                                               profile_.single_image_uuid.end()),
                                     frame.len)};
        default:
            return Answer{true, {}};
    }
}

Device::Answer Device::Synthesiser(const HostFrame& frame) {
    if (!frame.IsRead()) return Answer{true, {}};
    switch (frame.addr) {
        case 0:
            return Answer{false, Fit(Le(profile_.synth_magic, 2), frame.len)};
        case 5:
            return Answer{false, Fit(VersionBytes(profile_.synth_version), frame.len)};
        default:
            return Answer{true, {}};
    }
}

Device::Answer Device::FileSystem(const HostFrame& frame) {
    if (!frame.IsRead()) return Answer{true, {}};
    // Context 4, register 0 holds the entry count, which the count fault replaces. For example, a
    // 3-entry table with file_system_count 5 answers 5, while reads of entries 3 and 4 go
    // unanswered.
    if (frame.context == 4 && frame.addr == 0) {
        const std::uint32_t count =
            faults_.file_system_count.value_or(static_cast<std::uint16_t>(profile_.file_system.size()));
        return Answer{false, Fit(Le(count, 2), frame.len)};
    }
    if (frame.context == 2) {
        if (frame.addr < profile_.file_system.size())
            return Answer{false, Fit(profile_.file_system[frame.addr].Bytes(), frame.len)};
        // Not rejected but unanswered, so Consume emits nothing for this report.
        if (faults_.file_system_count) return Answer{false, {}, true};
        // Past the table the same request is a memory-transfer set-up: accepted.
        return Answer{};
    }
    return Answer{true, {}};
}

Device::Answer Device::MemoryTransfer(const HostFrame& frame) {
    // Type 0x14 set-ups store nothing; only 0x12 reads and writes touch the blocks.
    if (frame.ReportType() == 0x14) return Answer{};  // chunk set-up
    // The context forms the high 16 bits of the block index: context 1 with address 2 is block
    // 0x10002.
    const std::uint32_t index = static_cast<std::uint32_t>(frame.context) << 16 | frame.addr;
    if (frame.IsRead()) return Answer{false, Fit(MemoryBlock(index), frame.len)};
    // A write creates the block if needed, resets it to 64 zeros and copies at most 64 payload
    // bytes, so a short write clears the rest of the block.
    std::vector<std::uint8_t>& block = memory_[index];
    block.assign(kMemoryBlockSize, 0x00);
    std::copy_n(frame.payload.begin(), std::min(frame.payload.size(), kMemoryBlockSize), block.begin());
    return Answer{};
}

Device::Answer Device::EepromAccess(const HostFrame& frame) {
    // Out-of-range access is rejected, not clipped: a 4-byte read at 8190 would end at 8194, past
    // the 8192-byte EEPROM.
    const std::size_t address = static_cast<std::size_t>(frame.context) << 16 | frame.addr;
    if (frame.IsRead()) {
        if (address + frame.len > eeprom_.size()) return Answer{true, {}};
        return Answer{false, Eeprom(static_cast<std::uint32_t>(address), frame.len)};
    }
    if (address + frame.payload.size() > eeprom_.size()) return Answer{true, {}};
    std::copy(frame.payload.begin(), frame.payload.end(), eeprom_.begin() + static_cast<std::ptrdiff_t>(address));
    ++counters_.eeprom_writes;
    return Answer{};
}

Device::Answer Device::UpgradeChannel(const HostFrame& frame, std::chrono::steady_clock::time_point now) {
    if (!frame.IsRead()) {
        if (frame.addr == 0) {
            // The command code is the payload's first byte; an empty payload or a code the
            // programmer refuses is rejected.
            if (frame.payload.empty() || !programmer_.Command(frame.payload[0], now)) return Answer{true, {}};
            return Answer{};
        }
        if (frame.addr == 1) {
            // Counted before the result, so refused blocks count too; a Dropped block, one
            // arriving after programming ended, still gets a plain acknowledge.
            ++counters_.data_blocks;
            if (programmer_.Data(frame.payload, now) == FlashProgrammer::DataResult::Refused) return Answer{true, {}};
            return Answer{};
        }
        return Answer{true, {}};
    }
    switch (frame.addr) {
        case 0: {
            auto status = programmer_.Status(now);
            // Once the Started bit is up, fake_done reports done with no error and clears
            // ProgramOk and VerifyOk, while the programmer itself keeps running.
            if (faults_.fake_done && (status[2] & UpgradeStatus::Started)) {
                status[0] = 1;
                status[1] = 0;
                status[2] &= static_cast<std::uint8_t>(~(UpgradeStatus::ProgramOk | UpgradeStatus::VerifyOk));
                status[3] = 0;
            }
            return Answer{false, Fit(std::vector<std::uint8_t>(status.begin(), status.end()), frame.len)};
        }
        case 1:
            return Answer{false, Fit(Le(programmer_.FreeSpace(now), 2), frame.len)};
        case 2:
            // These faults replace only this register's answer, not the size the programmer works
            // to.
            switch (faults_.image_size) {
                case ImageSizeFault::Rejected:
                    return Answer{true, {}};
                case ImageSizeFault::Zero:
                    return Answer{false, Fit(Le(0, 4), frame.len)};
                case ImageSizeFault::None:
                    break;
            }
            return Answer{false, Fit(Le(programmer_.ImageSize(), 4), frame.len)};
        default:
            return Answer{true, {}};
    }
}

std::vector<std::uint8_t> Device::Eeprom(std::uint32_t address, std::size_t length) const {
    // Clipped rather than rejected: a start past the end gives nothing, and a 10-byte read at 8190
    // gives 2 bytes.
    if (address >= eeprom_.size()) return {};
    const std::size_t end = std::min(eeprom_.size(), static_cast<std::size_t>(address) + length);
    return std::vector<std::uint8_t>(eeprom_.begin() + address, eeprom_.begin() + static_cast<std::ptrdiff_t>(end));
}

std::vector<std::uint8_t> Device::MemoryBlock(std::uint32_t index) const {
    const auto found = memory_.find(index);
    // A block never written reads as 64 zeros without being created, so reads never grow memory_.
    if (found == memory_.end()) return std::vector<std::uint8_t>(kMemoryBlockSize, 0x00);
    return found->second;
}

}  // namespace QelSim
