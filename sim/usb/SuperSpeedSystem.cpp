/*
 * Emulates a SuperSpeed USB device in front of the simulated system. Bytes the host writes to the
 * command endpoint go through a pacing link to the Device model, whose answers queue until the
 * host has a read pending on the response endpoint. A set-up report in that stream arms a memory
 * transfer, which the download and upload endpoints then move into or out of a sparse paged
 * memory. Submitted URBs wait in per-endpoint queues that ServeLocked pairs with ready data
 * whenever either side changes, and FinishLocked completes each one through the emulation,
 * applying any endpoint fault. Public methods take the emulation's lock; methods named Locked run
 * with it already held.
 */
#include "sim/usb/SuperSpeedSystem.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace QelSim {

namespace {

// Memory pages are 65536 bytes and exist only once written.
constexpr std::uint32_t kPageSize = 64 * 1024;

// Little-endian: bytes 01 02 03 04 give 0x04030201; the caller ensures four bytes remain.
std::uint32_t Le32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

EndpointDescriptor Bulk(std::uint8_t address) {
    // 1024-byte packets in bursts of 16, as a SuperSpeed bulk endpoint has.
    return EndpointDescriptor{address, 2, 1024, 0, true, 15, 0, 0};
}

// Sysfs record for the bed: speed 5000 is SuperSpeed's 5 Gb/s, and the rest comes from the options
// and the descriptors.
UsbDeviceRecord Record(const SuperSpeedOptions& options, const DescriptorSet& descriptors) {
    UsbDeviceRecord record;
    record.vendor = options.vendor;
    record.product = options.product_id;
    record.bcd_device = options.bcd_device;
    record.speed = 5000;
    record.serial = options.serial;
    record.manufacturer = options.manufacturer;
    record.product_name = options.product;
    record.descriptors = descriptors.Sysfs();
    return record;
}

// Registers the id only when asked and returns the flag, so the constructor can store it in
// listed_.
bool Recognise(UsbTestBed& bed, const SuperSpeedOptions& options) {
    if (options.recognised) bed.RecogniseSuperSpeedId(options.vendor, options.product_id);
    return options.recognised;
}

}  // namespace

DescriptorSet SuperSpeedSystem::Descriptors(const SuperSpeedOptions& options) {
    DescriptorSet set;
    DeviceDescriptorFields fields;
    fields.bcd_usb = 0x0320;
    fields.max_packet0 = 9;  // 2^9 = 512 bytes
    fields.vendor = options.vendor;
    fields.product = options.product_id;
    fields.bcd_device = options.bcd_device;
    set.device = DeviceDescriptor(fields);

    std::vector<EndpointDescriptor> all{Bulk(kCommandOut), Bulk(kResponseIn), Bulk(kDownloadOut), Bulk(kUploadIn)};
    // Attribute 3 marks an interrupt endpoint where Bulk uses 2; it is listed only when
    // interrupt_endpoint is set.
    if (options.interrupt_endpoint) all.push_back(EndpointDescriptor{kInterruptIn, 3, 64, 4, true, 0, 0, 64});
    InterfaceDescriptor first;
    std::vector<InterfaceDescriptor> interfaces;
    // Standard puts every endpoint on alternate 0; NoBulkEndpoints keeps only command and
    // response; SecondAlternate leaves alternate 0 empty and puts every endpoint on alternate 1,
    // which HasEndpointLocked honours.
    switch (options.layout) {
        case SuperSpeedLayout::Standard:
            first.endpoints = all;
            interfaces = {first};
            break;
        case SuperSpeedLayout::NoBulkEndpoints:
            first.endpoints = {Bulk(kCommandOut), Bulk(kResponseIn)};
            interfaces = {first};
            break;
        case SuperSpeedLayout::SecondAlternate: {
            InterfaceDescriptor second;
            second.alternate = 1;
            second.endpoints = all;
            interfaces = {first, second};
            break;
        }
    }
    set.configuration = ConfigurationDescriptor(interfaces, 25);  // 25 x 8 mA at SuperSpeed
    set.languages = options.languages;
    set.strings = {{1, options.manufacturer}, {2, options.product}, {3, options.serial}};
    set.bos = SuperSpeedBosDescriptor();
    return set;
}

// The pacing link's callbacks route host bytes to HandleLocked and delivered answers to
// ArrivedLocked, capturing only this.
SuperSpeedSystem::SuperSpeedSystem(UsbTestBed& bed, Device& device, SuperSpeedOptions options)
    : device_(device),
      options_(std::move(options)),
      descriptors_(Descriptors(options_)),
      listed_(Recognise(bed, options_)),
      pacing_(
          emulation_,
          [this](std::chrono::steady_clock::time_point at, std::span<const std::uint8_t> bytes,
                 std::vector<PacedLink::Answer>& answers) { HandleLocked(at, bytes, answers); },
          [this](std::vector<PacedLink::Answer>& answers) { ArrivedLocked(answers); }),
      emulation_(bed, *this, Record(options_, descriptors_)) {}

void SuperSpeedSystem::SetPacing(const Pacing& pacing) {
    const auto lock = emulation_.Lock();
    pacing_.SetPacingLocked(pacing);
}

// The body runs before any member is destroyed, so the emulation is detached while the object is
// still whole.
SuperSpeedSystem::~SuperSpeedSystem() {
    emulation_.Detach();
}

// A later call for the same endpoint replaces its fault; the delay matters only to Slow.
void SuperSpeedSystem::SetEndpointFault(std::uint8_t endpoint, EndpointFault fault, std::chrono::milliseconds delay) {
    const auto lock = emulation_.Lock();
    faults_[endpoint] = Fault{fault, delay};
}

// Counts add up: two calls of 2 drop the next four answers.
void SuperSpeedSystem::LoseAnswers(unsigned count) {
    const auto lock = emulation_.Lock();
    answers_to_lose_ += count;
}

// Served at once, so an interrupt read that is already queued completes straight away.
void SuperSpeedSystem::PushInterrupt(std::vector<std::uint8_t> report) {
    const auto lock = emulation_.Lock();
    interrupts_.push_back(std::move(report));
    ServeLocked();
}

void SuperSpeedSystem::ArriveDuringCancel(std::vector<std::uint8_t> report) {
    const auto lock = emulation_.Lock();
    racing_interrupt_ = std::move(report);
}

// Acts only for an interrupt read with a report set by ArriveDuringCancel; exchange empties it, so
// the report is handed over once and counted as an interrupt.
std::vector<std::uint8_t> SuperSpeedSystem::DataBeforeCancel(const UrbInfo& urb) {
    if (urb.endpoint != kInterruptIn || racing_interrupt_.empty()) return {};
    ++counters_.interrupts;
    return std::exchange(racing_interrupt_, {});
}

std::vector<std::uint8_t> SuperSpeedSystem::ReadMemory(std::uint32_t address, std::size_t length) const {
    const auto lock = emulation_.Lock();
    std::vector<std::uint8_t> bytes(length);
    ReadMemoryLocked(address, bytes.data(), length);
    return bytes;
}

void SuperSpeedSystem::WriteMemory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    const auto lock = emulation_.Lock();
    WriteMemoryLocked(address, bytes.data(), bytes.size());
}

SuperSpeedCounters SuperSpeedSystem::Counters() const {
    const auto lock = emulation_.Lock();
    return counters_;
}

unsigned SuperSpeedSystem::AlternateSetting() const {
    const auto lock = emulation_.Lock();
    return alternate_;
}

// Requests the descriptor set does not answer stall with -EPIPE; the data stage is ignored.
ControlResult SuperSpeedSystem::Control(const SetupPacket& setup, std::span<const std::uint8_t>) {
    if (auto standard = descriptors_.Standard(setup)) return *standard;
    return ControlResult{-EPIPE, {}};
}

// Counted even when refused. Only interface 0 exists, and alternate 1 exists only in
// SecondAlternate.
int SuperSpeedSystem::SetInterface(unsigned interface, unsigned alternate) {
    const unsigned settings = options_.layout == SuperSpeedLayout::SecondAlternate ? 2 : 1;
    ++counters_.set_interfaces;
    if (interface != 0 || alternate >= settings) return EINVAL;
    alternate_ = alternate;
    return 0;
}

// Answers for the current setting: in SecondAlternate nothing exists until alternate 1 is chosen,
// in NoBulkEndpoints only command and response exist, and the interrupt endpoint exists only when
// configured.
bool SuperSpeedSystem::HasEndpointLocked(std::uint8_t endpoint) const {
    if (options_.layout == SuperSpeedLayout::SecondAlternate && alternate_ == 0) return false;
    if (options_.layout == SuperSpeedLayout::NoBulkEndpoints) return endpoint == kCommandOut || endpoint == kResponseIn;
    if (endpoint == kInterruptIn) return options_.interrupt_endpoint;
    return endpoint == kCommandOut || endpoint == kResponseIn || endpoint == kDownloadOut || endpoint == kUploadIn;
}

// Returns false for an endpoint the current setting lacks. A command write is completed at once
// with its full length after its bytes enter the pacing link; other URBs queue per endpoint, a
// download keeping a copy of its data by id, until ServeLocked pairs them.
bool SuperSpeedSystem::Submit(const UrbInfo& urb, std::span<const std::uint8_t> out) {
    if (!HasEndpointLocked(urb.endpoint)) return false;
    if (urb.endpoint == kCommandOut) {
        ++counters_.commands;
        pacing_.FromHostLocked(out);
        FinishLocked(urb, {}, out.size());
        pacing_.PumpLocked();
    } else {
        if (urb.endpoint == kDownloadOut) download_[urb.id].assign(out.begin(), out.end());
        waiting_[urb.endpoint].push_back(urb);
    }
    ServeLocked();
    return true;
}

// Drops the URB from any queue along with its download copy; an unknown id changes nothing.
void SuperSpeedSystem::Cancelled(std::uint64_t id) {
    for (auto& [endpoint, urbs] : waiting_) std::erase_if(urbs, [id](const UrbInfo& urb) { return urb.id == id; });
    download_.erase(id);
}

// An IN URB given more than its length is cut to that length and reported as -EOVERFLOW: 100 bytes
// for a 64-byte read return 64. Hang never completes the URB, Stall completes it with -EPIPE and
// no data, and Slow completes it after the delay with the status and data computed here.
void SuperSpeedSystem::FinishLocked(const UrbInfo& urb, std::vector<std::uint8_t> data, std::size_t actual) {
    const auto found = faults_.find(urb.endpoint);
    const Fault fault = found == faults_.end() ? Fault{} : found->second;
    int status = 0;
    if (urb.IsIn() && data.size() > urb.length) {
        // More than the host asked for: the bus reports a babble.
        status = -EOVERFLOW;
        data.resize(urb.length);
    }
    switch (fault.kind) {
        case EndpointFault::Hang:
            return;
        case EndpointFault::Stall:
            return emulation_.CompleteLocked(urb.id, -EPIPE, {}, 0);
        case EndpointFault::Slow:
            emulation_.ScheduleLocked(fault.delay, [this, id = urb.id, status, data = std::move(data), actual] {
                emulation_.CompleteLocked(id, status, data, actual);
            });
            return;
        case EndpointFault::None:
            return emulation_.CompleteLocked(urb.id, status, data, actual);
    }
}

void SuperSpeedSystem::HandleLocked(std::chrono::steady_clock::time_point at, std::span<const std::uint8_t> bytes,
                                    std::vector<PacedLink::Answer>& answers) {
    // The set-up is taken before the device answers it, so the data that
    // follows its answer always finds the transfer armed.
    for (const HostFrame& frame : setups_.Feed(bytes)) {
        // Only intact writes of set-up reports with at least eight payload bytes count: the length
        // is at offset 0 and the address at offset 4.
        if (!frame.crc_ok || frame.IsRead() || frame.ReportType() != kSetupReport || frame.payload.size() < 8) continue;
        // addr 0 arms a download into memory and 1 an upload from it.
        if (frame.addr > 1) continue;
        ++counters_.setups;
        // A new set-up replaces any running transfer. Payload 00 10 00 00 00 00 01 00 with addr 0
        // arms 4096 bytes into memory at 0x10000.
        transfer_ = Transfer{true, frame.addr == 0, Le32(frame.payload, 4), Le32(frame.payload, 0)};
        // A zero length has nothing to move, so nothing is armed.
        if (transfer_.remaining == 0) transfer_.active = false;
    }
    // The same bytes also feed the device model; each answer is stamped with their arrival time.
    for (Output& output : device_.Consume(bytes)) answers.push_back({at, std::move(output.bytes)});
}

// Lost answers come off the front until the count runs out; the rest queue in order for response
// reads.
void SuperSpeedSystem::ArrivedLocked(std::vector<PacedLink::Answer>& answers) {
    for (PacedLink::Answer& answer : answers) {
        if (answers_to_lose_ > 0) {
            --answers_to_lose_;
            ++counters_.answers_lost;
            continue;
        }
        answers_.push_back(std::move(answer.bytes));
    }
    ServeLocked();
}

// Each loop stops when either side is empty. Responses and interrupts give one whole item per URB;
// downloads and uploads move data only while a transfer in their direction is armed.
void SuperSpeedSystem::ServeLocked() {
    auto& responses = waiting_[kResponseIn];
    while (!responses.empty() && !answers_.empty()) {
        const UrbInfo urb = responses.front();
        responses.pop_front();
        ++counters_.answers;
        FinishLocked(urb, std::move(answers_.front()), 0);
        answers_.pop_front();
    }
    auto& interrupt = waiting_[kInterruptIn];
    while (!interrupt.empty() && !interrupts_.empty()) {
        const UrbInfo urb = interrupt.front();
        interrupt.pop_front();
        ++counters_.interrupts;
        FinishLocked(urb, std::move(interrupts_.front()), 0);
        interrupts_.pop_front();
    }
    auto& downloads = waiting_[kDownloadOut];
    while (transfer_.active && transfer_.to_device && !downloads.empty()) {
        const UrbInfo urb = downloads.front();
        downloads.pop_front();
        const std::vector<std::uint8_t> data = std::move(download_[urb.id]);
        download_.erase(urb.id);
        // A download beyond what remains writes only the remainder but completes with its full
        // length: 1000 bytes with 600 remaining write 600, end the transfer and report 1000.
        const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), transfer_.remaining));
        WriteMemoryLocked(transfer_.address, data.data(), count);
        counters_.bytes_to_memory += count;
        transfer_.address += count;
        transfer_.remaining -= count;
        if (transfer_.remaining == 0) transfer_.active = false;
        FinishLocked(urb, {}, data.size());
    }
    auto& uploads = waiting_[kUploadIn];
    while (transfer_.active && !transfer_.to_device && !uploads.empty()) {
        const UrbInfo urb = uploads.front();
        uploads.pop_front();
        // An upload gets at most its length: a 1024-byte read with 600 remaining gets 600 and ends
        // the transfer.
        const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(urb.length, transfer_.remaining));
        std::vector<std::uint8_t> data(count);
        ReadMemoryLocked(transfer_.address, data.data(), count);
        counters_.bytes_from_memory += count;
        transfer_.address += count;
        transfer_.remaining -= count;
        if (transfer_.remaining == 0) transfer_.active = false;
        FinishLocked(urb, std::move(data), 0);
    }
}

// Ranges are split at page boundaries: 100 bytes from 0xFFF0 take 16 from page 0 and 84 from page
// 1; pages never written read as zeros.
void SuperSpeedSystem::ReadMemoryLocked(std::uint32_t address, std::uint8_t* out, std::size_t length) const {
    while (length > 0) {
        const std::uint32_t page = address / kPageSize;
        const std::uint32_t offset = address % kPageSize;
        const std::size_t count = std::min<std::size_t>(length, kPageSize - offset);
        const auto found = memory_.find(page);
        if (found == memory_.end())
            std::memset(out, 0, count);
        else
            std::memcpy(out, found->second.data() + offset, count);
        out += count;
        length -= count;
        address += static_cast<std::uint32_t>(count);
    }
}

void SuperSpeedSystem::WriteMemoryLocked(std::uint32_t address, const std::uint8_t* bytes, std::size_t length) {
    while (length > 0) {
        const std::uint32_t page = address / kPageSize;
        const std::uint32_t offset = address % kPageSize;
        const std::size_t count = std::min<std::size_t>(length, kPageSize - offset);
        std::vector<std::uint8_t>& stored = memory_[page];
        // A page is created zero-filled, so its unwritten parts read as zero afterwards.
        if (stored.empty()) stored.assign(kPageSize, 0);
        std::memcpy(stored.data() + offset, bytes, count);
        bytes += count;
        length -= count;
        address += static_cast<std::uint32_t>(count);
    }
}

}  // namespace QelSim
