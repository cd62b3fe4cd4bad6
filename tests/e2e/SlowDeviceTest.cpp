// Controllers that are slow to answer, end to end: one that handles reports
// one after another at 60 ms each, and one behind a link with a 150 ms round
// trip. Both must finish with the flash equal to the image: the host sizes
// its windows to the answer times it measures, so that no poll waits behind
// more than the reply timeout allows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <vector>

#include "tests/e2e/TestBed.h"
#include "tests/support/McsImage.h"

namespace {

using nlohmann::json;
using QelTest::Lines;
using QelTest::TestBed;

// The JSON objects of a run's output (standard error's lines are skipped).
std::vector<json> JsonObjects(const std::string& output) {
    std::vector<json> objects;
    for (const std::string& line : Lines(output)) {
        if (line.empty() || line.front() != '{') continue;
        objects.push_back(json::parse(line, nullptr, false));
    }
    return objects;
}

const json* Last(const std::vector<json>& objects, const std::string& event) {
    const json* found = nullptr;
    for (const json& object : objects) {
        if (object.is_object() && object.value("event", "") == event) found = &object;
    }
    return found;
}

struct SlowCase {
    const char* what;
    std::size_t image_bytes;
    std::vector<std::string> sim_options;
    double best_rate;  // bytes/s a window per round trip allows; 0: not bound by the link
};

class E2eSlowDevice : public ::testing::TestWithParam<SlowCase> {};

TEST_P(E2eSlowDevice, IsUpgradedByteForByte) {
    const SlowCase& c = GetParam();
    TestBed bed(1);
    const std::vector<std::uint8_t> image = QelTest::RandomImage(c.image_bytes, 37);
    const std::string file = bed.WriteImage("image.mcs", image);
    const std::string flash = bed.Path("flash.bin");
    std::vector<std::string> options{"--firmware", file, "--flash-erased", "--flash-dump", flash, "--phase-ms", "50"};
    options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
    bed.StartSim(0, options);

    const auto result = bed.Run({"--json", file}, "", std::chrono::minutes(3));

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_TRUE(QelTest::ReadFileBytes(flash) == QelTest::FlashOrder(image)) << "flash differs from the image";
    const std::vector<json> objects = JsonObjects(result.output);
    const json* outcome = Last(objects, "result");
    ASSERT_NE(outcome, nullptr) << result.output;
    EXPECT_EQ(outcome->value("answers_lost", -1), 0) << result.output;
    // The rate, for the log, beside what the buffer and the round trip
    // allow at best.
    if (const json* progress = Last(objects, "progress")) {
        std::cout << c.what << ": " << progress->value("rate", 0.0) << " bytes/s while programming";
        if (c.best_rate > 0) std::cout << ", buffer / round trip " << c.best_rate << " bytes/s";
        std::cout << '\n';
    }
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, E2eSlowDevice,
    ::testing::Values(
        // 64 blocks queued ahead of a poll would keep its answer 3.9 s away,
        // twice the reply timeout.
        SlowCase{"one report at a time, 60 ms each", 16 * 1024, {"--report-ms", "60", "--buffer", "4096"}, 0},
        // A window per round trip: its rate is bound by buffer / round trip.
        SlowCase{"150 ms round trip", 1024 * 1024, {"--link-delay-ms", "75", "--buffer", "16384"}, 16384 / 0.150}),
    [](const ::testing::TestParamInfo<SlowCase>& info) {
        return info.index == 0 ? std::string("OneReportAtATime") : std::string("LongRoundTrip");
    });

}  // namespace
