// qel_sample_mcs: writes a sample firmware image as an MCS file, for the
// benchmarks (qel_sim --write-sample does the same for everyone else).
//
//   qel_sample_mcs FILE [BYTES [SEED]]
//
// The image is BYTES (a multiple of 4, default 262144) of deterministic
// pseudo-random data in 16-byte data records, with an extended linear
// address record at every 64 KiB, as firmware build tools write them.
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>

#include "sim/SampleImage.h"

int main(int argc, char* argv[]) {
    if (argc < 2 || argc > 4) {
        std::cerr << "usage: qel_sample_mcs FILE [BYTES [SEED]]\n";
        return 2;
    }
    try {
        const std::size_t bytes = argc > 2 ? std::stoul(argv[2]) : QelSim::kSampleImageBytes;
        const auto seed = static_cast<std::uint32_t>(argc > 3 ? std::stoul(argv[3]) : QelSim::kSampleImageSeed);
        std::string error;
        if (!QelSim::WriteSampleImage(argv[1], bytes, seed, error)) {
            std::cerr << "qel_sample_mcs: " << error << '\n';
            return bytes == 0 || bytes % 4 != 0 ? 2 : 1;
        }
    } catch (const std::exception& e) {
        std::cerr << "qel_sample_mcs: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
