// The image check on the largest image the console takes (64 MiB of text,
// about 23 MiB of data in 16-byte records): the time LoadMcsImage takes to
// read, check and keep it, and the memory it holds at its peak above what
// the process held before, for the layouts an image can have. Records in
// address order need no address sort; records in any other order are sorted
// by address (linearly) and swept once for records that contradict each
// other. Each layout is loaded in a child process of its own, so that its
// peak is its own.
//
//   qel_bench_mcs_image_check [data MiB, default 23]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tests/support/McsImage.h"
#include "tests/support/NetNs.h"
#include "upgrade/McsImageFile.h"

namespace {

constexpr std::size_t kRecord = 16;
constexpr std::size_t kSegment = 0x10000;

// The image's records (by index) in `order`, with an extended linear
// address record wherever the 64 KiB segment changes.
std::string ImageText(const std::vector<std::uint8_t>& image, const std::vector<std::size_t>& order) {
    std::string text;
    text.reserve(image.size() / kRecord * 45 + 4096);
    std::size_t segment = SIZE_MAX;
    for (const std::size_t record : order) {
        const std::size_t address = record * kRecord;
        if (address / kSegment != segment) {
            segment = address / kSegment;
            const std::uint8_t upper[2] = {static_cast<std::uint8_t>(segment >> 8),
                                           static_cast<std::uint8_t>(segment & 0xFF)};
            text += QelTest::McsRecordLine(0x04, 0, upper) + "\n";
        }
        text += QelTest::McsRecordLine(0x00, static_cast<std::uint16_t>(address % kSegment),
                                       std::span<const std::uint8_t>(image.data() + address, kRecord)) +
                "\n";
    }
    text += QelTest::McsRecordLine(0x01, 0, {}) + "\n";
    return text;
}

long PeakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Loads `path` in a child; prints the layout's line.
void Measure(const char* layout, const std::string& path, std::size_t text_bytes) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const long before = PeakKiB();
        const auto start = std::chrono::steady_clock::now();
        const Qel::McsImageFile file = Qel::LoadMcsImage(path);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const long peak = PeakKiB() - before;
        std::printf("  %-34s %s  %6.3f s  %6.1f MiB/s of text  peak %6.1f MiB (data %5.1f MiB)%s\n", layout,
                    file.check.ok ? "ok     " : "refused", seconds, text_bytes / seconds / 1048576.0, peak / 1024.0,
                    file.data.Size() / 1048576.0, file.check.irregular_line != 0 ? "  warned" : "");
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t data_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 23;
    const std::size_t records = (data_mib << 20) / kRecord;
    const std::vector<std::uint8_t> image = QelTest::RandomImage(records * kRecord, 42);
    QelTest::TempDir folder;
    std::mt19937 random(7);

    std::vector<std::size_t> in_order(records);
    for (std::size_t k = 0; k < records; ++k) in_order[k] = k;
    std::vector<std::size_t> reversed(in_order.rbegin(), in_order.rend());
    // Every segment's records shuffled, and the segments in a shuffled order:
    // out of order nearly everywhere, one address record per segment.
    std::vector<std::size_t> segments((records * kRecord + kSegment - 1) / kSegment);
    for (std::size_t s = 0; s < segments.size(); ++s) segments[s] = s;
    std::shuffle(segments.begin(), segments.end(), random);
    std::vector<std::size_t> shuffled;
    shuffled.reserve(records);
    for (const std::size_t s : segments) {
        const std::size_t first = s * kSegment / kRecord;
        const std::size_t last = std::min(records, (s + 1) * kSegment / kRecord);
        std::vector<std::size_t> part(in_order.begin() + static_cast<std::ptrdiff_t>(first),
                                      in_order.begin() + static_cast<std::ptrdiff_t>(last));
        std::shuffle(part.begin(), part.end(), random);
        shuffled.insert(shuffled.end(), part.begin(), part.end());
    }
    std::printf("MCS image check, %zu MiB of data in %zu records of 16 bytes\n", data_mib, records);
    const struct {
        const char* layout;
        const std::vector<std::size_t>& order;
        bool contradict;
    } cases[] = {
        {"in address order", in_order, false},
        {"reversed", reversed, false},
        {"shuffled", shuffled, false},
        // Found only once every record was compared with it.
        {"first record again, last, changed", in_order, true},
    };
    for (const auto& c : cases) {
        std::string text = ImageText(image, c.order);
        if (c.contradict) {
            std::uint8_t changed[kRecord];
            std::copy(image.begin(), image.begin() + kRecord, changed);
            changed[0] ^= 0xFF;
            const std::uint8_t zero[2] = {0, 0};
            text.insert(text.rfind(':'),
                        QelTest::McsRecordLine(0x04, 0, zero) + "\n" + QelTest::McsRecordLine(0x00, 0, changed) + "\n");
        }
        const std::string path = folder.Path() + "/image.mcs";
        QelTest::WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
        Measure(c.layout, path, text.size());
    }
    return 0;
}
