// Scans aimed where the operator says: a system behind a router reached by
// --address with nothing broadcast, a broadcast kept to one interface, two
// utilities scanning one host at once, and -v refusing an image file before
// anything is sent. What leaves the host is counted by nftables in the
// host's namespace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/Sha256.h"
#include "tests/e2e/TestBed.h"
#include "tests/support/McsImage.h"

namespace {

using QelTest::Count;
using QelTest::Lines;
using QelTest::NetNs;
using QelTest::RoutedNetwork;
using QelTest::TestBed;

// A host on the far subnet where nothing answers.
constexpr const char* kSilent = "203.0.113.99";

// Named nftables counters on what leaves a namespace, each for the packets
// one match selects.
class OutgoingCounters {
public:
    explicit OutgoingCounters(const NetNs& ns) : ns_(ns) {
        ns_.RunChecked({"nft", "add", "table", "ip", "qel_out"});
        ns_.RunChecked({"nft", "add", "chain", "ip", "qel_out", "out", "{ type filter hook output priority 0; }"});
    }
    // `match` as nft words, for example {"udp", "dport", "28242"}.
    void Add(const std::string& name, std::vector<std::string> match) {
        ns_.RunChecked({"nft", "add", "counter", "ip", "qel_out", name});
        std::vector<std::string> rule{"nft", "add", "rule", "ip", "qel_out", "out"};
        rule.insert(rule.end(), match.begin(), match.end());
        rule.insert(rule.end(), {"counter", "name", name});
        ns_.RunChecked(rule);
    }
    long Packets(const std::string& name) const {
        const std::string listing = ns_.RunChecked({"nft", "list", "counter", "ip", "qel_out", name});
        std::smatch found;
        if (!std::regex_search(listing, found, std::regex("packets ([0-9]+)"))) return -1;
        return std::stol(found[1]);
    }

private:
    const NetNs& ns_;
};

std::string TextOf(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The utility's standard output alone; standard error goes to `err_name`
// in the bed's folder.
QelTest::ProcessResult RunStdoutOnly(TestBed& bed, const std::vector<std::string>& args, const std::string& err_name) {
    auto utility = bed.Start(args, {false, bed.Path(err_name)});
    utility->CloseInput();
    return utility->Wait(std::chrono::seconds(90));
}

std::vector<nlohmann::json> ObjectsOf(const std::string& output) {
    std::vector<nlohmann::json> objects;
    for (const std::string& line : Lines(output)) objects.push_back(nlohmann::json::parse(line));
    return objects;
}

std::vector<nlohmann::json> EventsNamed(const std::vector<nlohmann::json>& objects, const std::string& event) {
    std::vector<nlohmann::json> found;
    std::copy_if(objects.begin(), objects.end(), std::back_inserter(found),
                 [&](const nlohmann::json& object) { return object["event"] == event; });
    return found;
}

// Labs put instruments on a subnet of their own, where no broadcast goes.
TEST(E2eAddress, ASystemBehindARouterIsListedAndUpgradedWithNothingBroadcast) {
    std::optional<RoutedNetwork> routed;  // its namespaces outlive the bed's simulated systems
    TestBed bed(0);
    routed.emplace(bed.Host());
    const std::vector<std::uint8_t> image = QelTest::RandomImage(32768, 35);
    const std::string file = bed.WriteImage("fw.mcs", image);
    const std::string flash = bed.Path("flash.bin");
    bed.StartSimIn(routed->Far(), RoutedNetwork::kFar,
                   {"--serial", "QEL-FAR", "--firmware", file, "--flash-erased", "--flash-dump", flash});
    // A unit on the host's own link, which any broadcast would reach.
    bed.StartSimIn(routed->Router(), RoutedNetwork::kRouterNear, {"--serial", "QEL-NEAR"});
    OutgoingCounters sent(bed.Host());
    sent.Add("asked_far", {"udp", "dport", "28242", "ip", "daddr", RoutedNetwork::kFar});
    // Anywhere but the far unit and the silent host named below.
    sent.Add("asked_elsewhere",
             {"udp", "dport", "28242", "ip", "daddr", "!=", "{", std::string(RoutedNetwork::kFar) + ",", kSilent, "}"});
    const std::string far_port = std::string("QEL-FAR:") + RoutedNetwork::kFar;

    const auto list = RunStdoutOnly(bed, {"--list", "--address", RoutedNetwork::kFar}, "list.err");
    ASSERT_FALSE(list.timed_out);
    EXPECT_EQ(list.exit_code, 0) << list.output << TextOf(bed.Path("list.err"));
    const auto listed = Lines(list.output);
    ASSERT_EQ(listed.size(), 1u) << list.output;
    EXPECT_TRUE(listed[0].starts_with(far_port + "\tCM_ETH\tQEL-FAR\t")) << listed[0];
    EXPECT_GE(sent.Packets("asked_far"), 1);
    EXPECT_EQ(sent.Packets("asked_elsewhere"), 0);

    // An address that never answers is said to be silent; --all counts it
    // as a failed system, while the one that answered is still queried.
    const auto all = RunStdoutOnly(
        bed, {"--json", "--all", "-q", "--address", RoutedNetwork::kFar, "--address", kSilent}, "all.err");
    ASSERT_FALSE(all.timed_out);
    EXPECT_EQ(all.exit_code, 255) << all.output;
    const auto objects = ObjectsOf(all.output);
    const auto silent = EventsNamed(objects, "no-answer");
    ASSERT_EQ(silent.size(), 1u) << all.output;
    EXPECT_EQ(silent[0]["address"], kSilent);
    ASSERT_FALSE(objects.empty());
    const nlohmann::json& summary = objects.back();
    EXPECT_EQ(summary["event"], "summary") << summary;
    EXPECT_EQ(summary["exit_status"], 255);
    ASSERT_EQ(summary["systems"].size(), 2u) << summary;
    EXPECT_EQ(summary["systems"][0]["port"], far_port);
    EXPECT_EQ(summary["systems"][0]["ok"], true);
    EXPECT_EQ(summary["systems"][1]["port"], kSilent);
    EXPECT_EQ(summary["systems"][1]["errors"], nlohmann::json::array({"no-answer"}));

    Sha256 digest;
    digest.Update(TextOf(file));
    const auto upgrade =
        bed.Run({"-s", "QEL-FAR", "--address", RoutedNetwork::kFar, "--expect-sha256", digest.HexDigest(), file});
    ASSERT_FALSE(upgrade.timed_out) << upgrade.output;
    EXPECT_EQ(upgrade.exit_code, 0) << upgrade.output;
    EXPECT_EQ(Count(upgrade.output, "F/W Upgrade: DONE!"), 1u) << upgrade.output;
    EXPECT_TRUE(QelTest::ReadFileBytes(flash) == QelTest::FlashOrder(image)) << "flash differs from the image";
    EXPECT_EQ(sent.Packets("asked_elsewhere"), 0);

    // The run is in the history, which reads back as a table and as JSON.
    const auto table = RunStdoutOnly(bed, {"--history", "5"}, "history.err");
    EXPECT_EQ(table.exit_code, 0) << table.output;
    const auto rows = Lines(table.output);
    ASSERT_EQ(rows.size(), 2u) << table.output;
    EXPECT_TRUE(rows[0].starts_with("Time ")) << rows[0];
    EXPECT_NE(rows[1].find(" upgrade  " + far_port + "  ok "), std::string::npos) << rows[1];
    const auto history = ObjectsOf(RunStdoutOnly(bed, {"--history", "--json"}, "history.err").output);
    const auto records = EventsNamed(history, "history");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["record"]["port"], far_port);
    EXPECT_EQ(history.back()["mode"], "history");
}

TEST(E2eInterface, ABroadcastKeptToOneInterfaceFindsOnlyItsUnits) {
    TestBed bed(2);
    bed.StartSim(0, {"--serial", "QEL-I-A"});
    bed.StartSim(1, {"--serial", "QEL-I-B"});
    const auto list = RunStdoutOnly(bed, {"--list", "--interface", "h1"}, "list.err");
    ASSERT_FALSE(list.timed_out);
    EXPECT_EQ(list.exit_code, 0) << TextOf(bed.Path("list.err"));
    const auto listed = Lines(list.output);
    ASSERT_EQ(listed.size(), 1u) << list.output;
    EXPECT_TRUE(listed[0].starts_with("QEL-I-B:" + bed.DeviceAddress(1) + "\t")) << listed[0];
}

// Two operators, or two automation tasks, on one host: without a turn at
// the discovery port one run heard every answer twice and the other none.
TEST(E2eConcurrentScans, TwoListsAtOnceOnOneHostEachListEveryUnitOnce) {
    TestBed bed(2);
    bed.StartSim(0, {"--serial", "QEL-C-A"});
    bed.StartSim(1, {"--serial", "QEL-C-B"});
    auto first = bed.Start({"--list"}, {false, bed.Path("first.err")});
    auto second = bed.Start({"--list"}, {false, bed.Path("second.err")});
    first->CloseInput();
    second->CloseInput();
    const QelTest::ProcessResult results[] = {first->Wait(std::chrono::seconds(90)),
                                              second->Wait(std::chrono::seconds(90))};
    for (const auto& result : results) {
        ASSERT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, 0) << result.output;
        auto listed = Lines(result.output);
        std::sort(listed.begin(), listed.end());
        ASSERT_EQ(listed.size(), 2u) << result.output;
        EXPECT_TRUE(listed[0].starts_with("QEL-C-A:" + bed.DeviceAddress(0) + "\t")) << listed[0];
        EXPECT_TRUE(listed[1].starts_with("QEL-C-B:" + bed.DeviceAddress(1) + "\t")) << listed[1];
    }
}

// A technician asking whether new.mcs is on the unit must not be told yes
// by a check that never looked at the file.
TEST(E2eVerify, AnImageFileWithVerifyIsRefusedBeforeAnythingIsSent) {
    TestBed bed(1);
    const std::string file = bed.WriteImage("new.mcs", QelTest::RandomImage(8192, 36));
    bed.StartSim(0, {"--serial", "QEL-V", "--firmware", file});
    OutgoingCounters sent(bed.Host());
    sent.Add("to_link", {"oifname", "h0"});

    const auto result = bed.Run({"-v", file, "-s", "QEL-V"});
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 255) << result.output;
    EXPECT_NE(result.output.find("-v (--verify) has the controller check the image it already holds and does not "
                                 "compare it with a file"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(Count(result.output, "Scanning"), 0u);
    EXPECT_EQ(sent.Packets("to_link"), 0);
}

}  // namespace
