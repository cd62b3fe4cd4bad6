#include "upgrade/McsLayoutCheck.h"

#include <algorithm>
#include <array>
#include <limits>

#include "upgrade/McsImageData.h"

namespace Qel {
namespace {

constexpr std::size_t kLongestRecord = 252;  // data bytes: 255 cut to whole words

// The byte the text wrote at `index` of a stretch of whole words, from those
// words in device order (each word's bytes reversed).
constexpr std::size_t DeviceIndex(std::size_t index) {
    return (index & ~std::size_t{3}) + 3 - (index & 3);
}

// Sorts by start address in two passes of 16 bits each: linear, where a
// comparison sort of millions of records would not be.
template <class Record>
void SortByStart(std::vector<Record>& records) {
    if (records.size() < 4096) {
        std::stable_sort(records.begin(), records.end(),
                         [](const Record& a, const Record& b) { return a.start < b.start; });
        return;
    }
    std::vector<Record> sorted(records.size());
    std::vector<std::size_t> first(65536 + 1);
    for (const unsigned shift : {0u, 16u}) {
        std::fill(first.begin(), first.end(), 0);
        for (const Record& record : records) ++first[((record.start >> shift) & 0xFFFF) + 1];
        for (std::size_t k = 1; k < first.size(); ++k) first[k] += first[k - 1];
        for (const Record& record : records) sorted[first[(record.start >> shift) & 0xFFFF]++] = record;
        records.swap(sorted);
    }
}

}  // namespace

void McsLayoutCheck::TakeRecord(std::uint64_t address, std::size_t length, std::uint64_t offset, std::size_t line) {
    if (length == 0 || oversized_) return;
    const std::uint64_t end = address + length;
    if (any_ && !irregularity_ && address != previous_end_) {
        irregularity_ = Irregularity{address < previous_end_ ? Irregularity::Kind::OutOfOrder : Irregularity::Kind::Gap,
                                     line, address, previous_end_};
    }
    if (rest_.empty() && (!any_ || address >= previous_end_)) {
        // Still in address order: no record so far can overlap another.
        if (!runs_.empty() && runs_.back().end == address &&
            runs_.back().offset + (runs_.back().end - runs_.back().start) == offset) {
            runs_.back().end = end;
        } else {
            runs_.push_back({address, end, offset});
        }
    } else {
        constexpr std::uint64_t kMost = std::numeric_limits<std::uint32_t>::max();
        if (address > kMost || offset > kMost || line > kMost || length > kLongestRecord) {
            oversized_ = true;
            return;
        }
        rest_.push_back({static_cast<std::uint32_t>(address), static_cast<std::uint32_t>(offset),
                         static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(length)});
    }
    previous_end_ = end;
    any_ = true;
}

std::size_t McsLayoutCheck::FirstContradiction(const McsImageData& data) {
    if (rest_.empty()) return 0;
    SortByStart(rest_);

    // The first faulty line is the least line whose data differs from an
    // earlier line's at some address. Each record is compared with the run
    // under it (every run comes before every later record in the file) and,
    // for every address it covers, with the least line among the later
    // records swept before it; that finds the least faulty line whatever
    // order the sweep meets records of one address in. Sweeping by address,
    // those lines lie at most one record's length ahead of the record at
    // hand: a ring of 256 addresses holds them.
    std::size_t first = 0;
    const auto found = [&first](std::size_t line) {
        if (first == 0 || line < first) first = line;
    };
    std::array<std::uint8_t, 256> value{};
    std::array<std::uint32_t, 256> owner{};
    std::uint64_t ring_end = 0;  // the ring holds [the record's start, ring_end)
    std::size_t next_run = 0;
    std::uint8_t device[kLongestRecord + 8];
    std::uint8_t text[kLongestRecord];

    for (const Record& record : rest_) {
        const std::uint64_t start = record.start;
        const std::uint64_t end = start + record.length;
        data.Read(record.offset, device, record.length);
        for (std::size_t i = 0; i < record.length; ++i) text[i] = device[DeviceIndex(i)];

        while (next_run < runs_.size() && runs_[next_run].end <= start) ++next_run;
        bool differs = false;
        for (std::size_t r = next_run; r < runs_.size() && runs_[r].start < end && !differs; ++r) {
            const Run& run = runs_[r];
            const std::uint64_t from = std::max(start, run.start);
            const std::uint64_t to = std::min(end, run.end);
            // Whole words of the run around [from, to): a run is whole words
            // from its start.
            const std::uint64_t word_from = (from - run.start) & ~std::uint64_t{3};
            const std::uint64_t word_to = (to - run.start + 3) & ~std::uint64_t{3};
            data.Read(run.offset + word_from, device, word_to - word_from);
            for (std::uint64_t at = from; at < to; ++at) {
                if (device[DeviceIndex(at - run.start - word_from)] != text[at - start]) {
                    differs = true;
                    break;
                }
            }
        }
        if (differs) found(record.line);

        if (start >= ring_end) ring_end = start;
        for (std::uint64_t at = start; at < end; ++at) {
            const std::size_t slot = at & 0xFF;
            const std::uint8_t byte = text[at - start];
            if (at < ring_end) {
                if (value[slot] != byte) found(std::max(owner[slot], record.line));
                if (record.line < owner[slot]) {
                    value[slot] = byte;
                    owner[slot] = record.line;
                }
            } else {
                value[slot] = byte;
                owner[slot] = record.line;
                ring_end = at + 1;
            }
        }
    }
    return first;
}

}  // namespace Qel
