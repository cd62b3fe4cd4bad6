// McsLayoutCheck: what the addresses of an MCS image's data records say,
// although the stream sends the data in file order and never uses them.
//
// Two things are found. A record whose bytes contradict an earlier record's
// at the same address (overlapping records with different data): no PROM
// tool writes that, and no flash could hold both, so the image is refused at
// the first such line. And the first record that is out of address order
// or leaves a gap after the one before: the device takes such an image in
// file order, as written, which may not be what its author meant, so the
// console warns. Overlaps with the same data are allowed.
//
// Cost: linear in the records and their bytes, whatever the order (an image
// in address order, the usual case, keeps a few runs of addresses and never
// sorts; records after the first one out of order are kept in 16 bytes each
// and put in address order by a radix sort). Memory is bounded by the
// image's data. The bytes themselves are read back from the image's data,
// where the check keeps them in device order.
//
// One thread; no locks. Failure shows in the answers: a contradicting line,
// or Oversized when the image is past what the check can index (4 GiB of
// data or 2^32 lines, far past any image the console reads).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Qel {

class McsImageData;

class McsLayoutCheck {
public:
    // The first record that is not in address order after the one before.
    struct Irregularity {
        enum class Kind { OutOfOrder, Gap };
        Kind kind = Kind::Gap;
        std::size_t line = 0;
        std::uint64_t address = 0;       // where the record says it belongs
        std::uint64_t previous_end = 0;  // where the record before it ended
    };

    // A data record of `length` bytes (a multiple of 4, above 0) for
    // `address`, on `line`, whose bytes are at `offset` of the image's data.
    // Records come in file order.
    void TakeRecord(std::uint64_t address, std::size_t length, std::uint64_t offset, std::size_t line);

    // True when the image is past what the check can index.
    bool Oversized() const { return oversized_; }
    const std::optional<Irregularity>& FirstIrregularity() const { return irregularity_; }

    // After the last record: the first line whose data contradicts an
    // earlier record's at the same address; 0 when none does. `data` holds
    // the bytes of every record taken, in device order.
    std::size_t FirstContradiction(const McsImageData& data);

private:
    // Records in address order from the first one on, address-contiguous
    // ones joined: none of them can overlap another.
    struct Run {
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::uint64_t offset = 0;
    };
    // A record after the first one out of order.
    struct Record {
        std::uint32_t start = 0;
        std::uint32_t offset = 0;
        std::uint32_t line = 0;
        std::uint32_t length = 0;
    };

    std::vector<Run> runs_;
    std::vector<Record> rest_;  // in file order until FirstContradiction sorts them
    std::uint64_t previous_end_ = 0;
    bool any_ = false;
    bool oversized_ = false;
    std::optional<Irregularity> irregularity_;
};

}  // namespace Qel
