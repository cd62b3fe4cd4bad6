// qel_sim --write-sample: the image a user tries the utility with is a
// valid MCS file holding the sample bytes, of the size asked for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/Mcs.h"
#include "sim/SampleImage.h"
#include "tests/support/McsImage.h"
#include "tests/support/NetNs.h"
#include "tests/support/Process.h"

namespace {

QelTest::ProcessResult RunSim(const std::vector<std::string>& args) {
    std::vector<std::string> argv{QEL_SIM_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    QelTest::ProcessOptions options;
    options.stdin_dev_null = true;
    options.merge_stderr = true;
    return QelTest::RunProcess(argv, options);
}

TEST(SimWriteSample, WritesTheSampleImageOfTheSizeAskedFor) {
    const QelTest::TempDir folder;
    struct Case {
        std::vector<std::string> size;
        std::size_t bytes;
    } cases[] = {{{}, QelSim::kSampleImageBytes}, {{"4096"}, 4096}};
    for (const auto& c : cases) {
        const std::string file = folder.Path() + "/sample" + std::to_string(c.bytes) + ".mcs";
        std::vector<std::string> args{"--write-sample", file};
        args.insert(args.end(), c.size.begin(), c.size.end());
        const auto result = RunSim(args);
        ASSERT_EQ(result.exit_code, 0) << result.output;
        // What the simulated controller reads from it is the sample, in the
        // order the host streams it.
        const QelSim::McsImage loaded = QelSim::LoadMcs(file);
        ASSERT_TRUE(loaded.Ok()) << loaded.error;
        EXPECT_TRUE(loaded.bytes == QelTest::FlashOrder(QelSim::RandomImage(c.bytes, QelSim::kSampleImageSeed)));
    }
}

TEST(SimWriteSample, RefusesASizeThatIsNoWholeNumberOfWords) {
    const QelTest::TempDir folder;
    for (const char* size : {"5", "0", "abc"}) {
        const auto result = RunSim({"--write-sample", folder.Path() + "/x.mcs", size});
        EXPECT_EQ(result.exit_code, 2) << size;
        EXPECT_NE(result.output.find("--write-sample BYTES"), std::string::npos) << result.output;
    }
    EXPECT_EQ(RunSim({"--write-sample", "/nonexistent/folder/x.mcs"}).exit_code, 1);
}

}  // namespace
