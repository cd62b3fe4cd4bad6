// The utility against what a hostile operator, file or network would give it:
// units that share a serial number or an address, or answer twice, an image
// served from a FIFO, given twice or laid out as no PROM tool writes it,
// controllers that claim success they did not earn or take less than the
// image, networks and units built to hold the scan, a settings "file" that
// never ends, a history another program holds locked, and scan inputs the
// scan has to leave out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/TestBed.h"
#include "tests/support/McsImage.h"

namespace {

using QelTest::Count;
using QelTest::FindLine;
using QelTest::Lines;
using QelTest::TestBed;

// The 1-based number the utility listed `port` under; 0 when it is missing.
int ListedNumber(const std::string& output, const std::string& port) {
    const auto lines = Lines(output);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t at = lines[i].find(") " + port);
        if (at != std::string::npos && at + 2 + port.size() == lines[i].size()) {
            return std::stoi(lines[i]);
        }
    }
    return 0;
}

// Two units answer with the same serial number. Each probe of the scan may
// reach either, but the choice names an address, and only the unit there is
// upgraded: the first-listed one, which a lookup by serial number alone
// would never reach, since the last unit with the serial number won.
TEST(E2eHostile, OfTwoUnitsWithOneSerialNumberOnlyTheChosenOneIsUpgraded) {
    TestBed bed(2);
    const std::vector<std::uint8_t> image = QelTest::RandomImage(8192, 61);
    const std::string file = bed.WriteImage("fw.mcs", image);
    const std::string flash[] = {bed.Path("flash0.bin"), bed.Path("flash1.bin")};
    for (int link = 0; link < 2; ++link) {
        bed.StartSim(link, {"--serial", "DUP1", "--firmware", file, "--flash-erased", "--flash-dump", flash[link]});
    }
    // Ask for the list first, to learn the numbers the units are listed under.
    const auto listing = bed.Run({"-q"}, "");
    const std::string ports[] = {"DUP1:" + bed.DeviceAddress(0), "DUP1:" + bed.DeviceAddress(1)};
    for (const auto& port : ports) ASSERT_GT(ListedNumber(listing.output, port), 0) << listing.output;

    for (int chosen = 0; chosen < 2; ++chosen) {
        SCOPED_TRACE(ports[chosen]);
        for (const auto& path : flash) std::filesystem::remove(path);
        const auto result = bed.Run({file}, std::to_string(ListedNumber(listing.output, ports[chosen])) + "\n");
        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(Count(result.output, "Connecting to QEL System on port: " + ports[chosen] + "\n"), 1u)
            << result.output;
        EXPECT_TRUE(QelTest::ReadFileBytes(flash[chosen]) == QelTest::FlashOrder(image))
            << "the chosen unit's flash differs from the image";
        EXPECT_FALSE(std::filesystem::exists(flash[1 - chosen])) << "the other unit ran an upgrade";
    }
}

// Writes `text` into the FIFO once a reader has opened it; gives up after
// `bound` without one.
void FeedFifo(const std::string& fifo, const std::string& text, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int fd = -1;
    while (fd < 0 && std::chrono::steady_clock::now() < deadline) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no reader yet
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::size_t sent = 0;
    while (sent < text.size()) {
        const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// A FIFO can be read once: the image that is checked must be the one that
// is streamed, not a second, empty read.
TEST(E2eHostile, ImageFromAFifoIsCheckedAndStreamedFromOneRead) {
    TestBed bed(1);
    const std::vector<std::uint8_t> image = QelTest::RandomImage(8192, 62);
    const std::string file = bed.WriteImage("fw.mcs", image);
    const std::string flash = bed.Path("flash.bin");
    bed.StartSim(0, {"--firmware", file, "--flash-erased", "--flash-dump", flash});
    const std::string fifo = bed.Path("fw.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    const std::string text = QelTest::WriteMcs(image);
    std::thread writer([&] { FeedFifo(fifo, text, std::chrono::seconds(60)); });
    const auto result = bed.Run({fifo}, "1\n");
    writer.join();

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(Count(result.output, "F/W Upgrade: DONE!"), 1u) << result.output;
    EXPECT_TRUE(QelTest::ReadFileBytes(flash) == QelTest::FlashOrder(image)) << "flash differs from the image";
}

// Runs that must not end in "DONE!": each fails with exit 255 and says why.
TEST(E2eHostile, ControllersThatCannotHaveDoneTheWorkEndAsFailures) {
    struct Case {
        const char* what;
        std::vector<std::string> sim_options;
        bool verify;
        std::vector<std::string> lines;  // expected, in this order
        // Whether the controller got as far as its erase: -1 when that depends
        // on how late the host's first status poll comes (a faked done
        // answers that poll, whatever phase the controller has reached).
        int erased;
    };
    const Case cases[] = {
        {"done without Program OK",
         {"--fake-done"},
         false,
         {"F/W Upgrade: Program Error",
          "F/W Upgrade: the device reported done without Program OK; the image was not written"},
         -1},
        {"done without Verify OK",
         {"--fake-done"},
         true,
         {"F/W Upgrade: the device reported done without Verify OK"},
         -1},
        {"image size below the file's data",
         {"--image-size", "2048"},
         false,
         {"F/W Upgrade: not started: the device takes an image of 2048 bytes, but the image holds 8192 bytes of "
          "data. Nothing was erased."},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestBed bed(1);
        const std::vector<std::uint8_t> image = QelTest::RandomImage(8192, 63);
        const std::string file = bed.WriteImage("fw.mcs", image);
        std::vector<std::string> options{"--firmware", file};
        options.insert(options.end(), c.sim_options.begin(), c.sim_options.end());
        bed.StartSim(0, options);

        const auto result = bed.Run(c.verify ? std::vector<std::string>{"-v"} : std::vector<std::string>{file}, "1\n");

        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, 255) << result.output;
        EXPECT_EQ(Count(result.output, "DONE!"), 0u) << result.output;
        EXPECT_EQ(Count(result.output, "F/W Upgrade: Program OK"), 0u) << result.output;
        if (c.erased >= 0) {
            EXPECT_EQ(Count(result.output, "F/W Upgrade: Erase OK"), static_cast<std::size_t>(c.erased))
                << result.output;
        }
        const auto lines = Lines(result.output);
        long at = -1;
        for (const auto& line : c.lines) {
            const long next = FindLine(lines, line, at + 1);
            EXPECT_GT(next, at) << "'" << line << "' missing or out of order:\n" << result.output;
            if (next > at) at = next;
        }
    }
}

// Each of these would have held the scan for minutes (64 answers from
// addresses that take no connection) or hours (a file-system table of 65535
// entries that are never answered). The scan ends, the real unit is found and
// its identity printed; the bound is generous, no time is asserted.
TEST(E2eHostile, NoNetworkOrUnitHoldsTheScan) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--silent-answers", "64"}, std::vector<std::string>{"--fs-count", "65535"}}) {
        SCOPED_TRACE(options.front());
        TestBed bed(1);
        bed.StartSim(0, options);
        const auto result = bed.Run({"-q"}, "1\n", std::chrono::seconds(100));
        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(Count(result.output, "Discovered 1 Qel Systems: \n  1) Ulix30001:" + bed.DeviceAddress(0) + "\n"), 1u)
            << result.output;
        EXPECT_EQ(Count(result.output, "Found Controller: Ulix3 : Ulix3 Controller\n"), 1u) << result.output;
    }
}

// A settings file that is a FIFO would block its reader until a writer came.
TEST(E2eHostile, SettingsFileThatIsAFifoIsIgnored) {
    TestBed bed(1);
    bed.StartSim(0, {});
    std::filesystem::create_directories(bed.DataHome() + "/Corvane/Qel_SDK");
    ASSERT_EQ(::mkfifo(bed.SettingsFile().c_str(), 0600), 0);

    const auto result = bed.Run({"-q"}, "1\n", std::chrono::seconds(60));

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(Count(result.output, "Found Controller: Ulix3 : Ulix3 Controller\n"), 1u) << result.output;
    EXPECT_TRUE(bed.LogFiles().empty());
}

// The log's plants in the shared temporary folder: a FIFO at the name the
// log used to have held the scan for ever once a record came, and a link in
// the log's place would be written through. Neither is followed; a link in
// the user's own log folder costs the log, with one warning line.
TEST(E2eHostile, PlantedLogFilesAreNeverFollowed) {
    const std::string logs_everything =
        "[Core]\r\nFilter=\"%Severity% >= trace\"\r\n\r\n[Sinks.LogFile]\r\nDestination=TextFile\r\n"
        "FileName=\"qellog_%5N.log\"\r\nFormat=\"(%Severity%) %Message%\"\r\nAutoFlush=true\r\n";
    for (const bool in_own_folder : {false, true}) {
        SCOPED_TRACE(in_own_folder ? "link in the user's log folder" : "FIFO at the old shared name");
        TestBed bed(1);
        bed.StartSim(0, {});
        std::filesystem::create_directories(bed.DataHome() + "/Corvane/Qel_SDK");
        QelTest::WriteFileBytes(bed.SettingsFile(),
                                std::vector<std::uint8_t>(logs_everything.begin(), logs_everything.end()));
        const std::string victim = bed.Path("victim.txt");
        const std::vector<std::uint8_t> precious{'k', 'e', 'e', 'p'};
        QelTest::WriteFileBytes(victim, precious);
        const std::string own_folder = bed.TempFolder() + "/qellog-" + std::to_string(::geteuid());
        const std::string link = own_folder + "/qellog_00000.log";
        if (in_own_folder) {
            ASSERT_EQ(::mkdir(own_folder.c_str(), 0700), 0);
            std::filesystem::create_symlink(victim, link);
        } else {
            ASSERT_EQ(::mkfifo((bed.TempFolder() + "/qellog_00000.log").c_str(), 0600), 0);
        }

        const auto result = bed.Run({"-q"}, "1\n", std::chrono::seconds(60));

        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(Count(result.output, "Found Controller: Ulix3 : Ulix3 Controller\n"), 1u) << result.output;
        EXPECT_TRUE(QelTest::ReadFileBytes(victim) == precious);
        const std::string warning = "Warning: logging is switched off: " + link + " is a symbolic link\n";
        if (in_own_folder) {
            EXPECT_EQ(Count(result.output, warning), 1u) << result.output;
            EXPECT_TRUE(bed.LogFiles().empty());
        } else {
            EXPECT_EQ(Count(result.output, "Warning: "), 0u) << result.output;
            const auto log = QelTest::ReadFileBytes(link);
            EXPECT_NE(std::string(log.begin(), log.end()).find("(trace) "), std::string::npos);
        }
    }
}

// A history another program keeps locked costs one warning after a bounded
// wait, never the run: DONE!, status 0, and nothing written into the file.
TEST(E2eHostile, AHistoryLockedElsewhereCostsOneWarningNotTheRun) {
    TestBed bed(1);
    const std::string file = bed.WriteImage("fw.mcs", QelTest::RandomImage(8192, 64));
    bed.StartSim(0, {"--firmware", file});
    std::filesystem::create_directories(std::filesystem::path(bed.HistoryFile()).parent_path());
    const int holder = ::open(bed.HistoryFile().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    const auto result = bed.Run({file}, "1\n");
    ::close(holder);

    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(Count(result.output, "F/W Upgrade: DONE!\n"), 1u) << result.output;
    EXPECT_EQ(Count(result.output, "Warning: the upgrade history was not written ("), 1u) << result.output;
    EXPECT_EQ(Count(result.output, " is locked by another program)"), 1u) << result.output;
    EXPECT_EQ(std::filesystem::file_size(bed.HistoryFile()), 0u);
}

// A second image, by -m or by name in any mix, is refused like every other
// rejected command line: status 255 before the scan, so nothing reaches the
// system (it keeps no flash dump, which it writes at the end of every run).
TEST(E2eHostile, ASecondImageIsRefusedBeforeAnythingReachesASystem) {
    TestBed bed(1);
    const std::string first = bed.WriteImage("a.mcs", QelTest::RandomImage(4096, 65));
    const std::string second = bed.WriteImage("b.mcs", QelTest::RandomImage(4096, 66));
    const std::string flash = bed.Path("flash.bin");
    bed.StartSim(0, {"--firmware", second, "--flash-dump", flash});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-m", first, "-m", second}, std::vector<std::string>{first, "-m", second},
          std::vector<std::string>{"-s", "QEL0001", first, "--mcs", second},
          std::vector<std::string>{"--json", "-m", first, second}}) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const auto result = bed.Run(args, "1\n");
        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, 255) << result.output;
        EXPECT_EQ(Count(result.output, "error parsing options: unexpected argument '" + second +
                                           "': only one image file can be given"),
                  1u)
            << result.output;
        EXPECT_EQ(Count(result.output, "Scanning"), 0u) << result.output;
        EXPECT_FALSE(std::filesystem::exists(flash)) << "a run reached the system";
    }
}

// A unit whose discovery answer arrives twice is listed twice, the second
// time with "-1", and is still the one unit its serial number names: -s takes
// it by its first listing, --all runs it once and says nothing about it.
TEST(E2eHostile, AUnitWhoseAnswerArrivesTwiceIsChosenByItsSerialNumber) {
    TestBed bed(1);
    const std::string file = bed.WriteImage("fw.mcs", QelTest::RandomImage(4096, 68));
    bed.StartSim(0, {"--serial", "QEL-TWICE", "--answer-twice", "--firmware", file});
    const std::string port = "QEL-TWICE:" + bed.DeviceAddress(0);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-v", "-s", "QEL-TWICE"}, std::vector<std::string>{"-v", "--all"}}) {
        SCOPED_TRACE(args.back());
        const auto result = bed.Run(args);
        ASSERT_FALSE(result.timed_out) << result.output;
        EXPECT_EQ(result.exit_code, 0) << result.output;
        EXPECT_EQ(Count(result.output, "  1) " + port + "\n  2) " + port + "-1\n"), 1u) << result.output;
        EXPECT_EQ(Count(result.output, "Connecting to QEL System on port: " + port + "\n"), 1u) << result.output;
        EXPECT_EQ(Count(result.output, "Connecting to QEL System"), 1u) << result.output;
        EXPECT_EQ(Count(result.output, "F/W Upgrade: Verify OK\n"), 1u) << result.output;
        EXPECT_EQ(Count(result.output, "F/W Upgrade: DONE!\n"), 1u) << result.output;
        EXPECT_EQ(Count(result.output, "Warning"), 0u) << result.output;
    }
}

// Answers every discovery question in a namespace as one more unit, from
// that namespace's own address: one address then answers with two serial
// numbers, and the reports to it all reach the one simulated system there.
class SecondSerialAtOneAddress {
public:
    SecondSerialAtOneAddress(const QelTest::NetNs& ns, const std::string& serial)
        : answer_("SNO: " + serial + "\r\nMAC: 00:1A:2B:3C:4D:5F\r\nReqIP: 0.0.0.0\r\n") {
        {
            const QelTest::ScopedNetNs inside(ns);
            socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }
        const int on = 1;
        ::setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(28242);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
            throw std::runtime_error("cannot listen for discovery questions");
        }
        thread_ = std::thread([this] { Answer(); });
    }
    ~SecondSerialAtOneAddress() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t woken = ::write(stop_, &one, sizeof one);
        thread_.join();
        ::close(socket_);
        ::close(stop_);
    }
    SecondSerialAtOneAddress(const SecondSerialAtOneAddress&) = delete;
    SecondSerialAtOneAddress& operator=(const SecondSerialAtOneAddress&) = delete;

private:
    void Answer() {
        for (;;) {
            pollfd waits[2] = {{socket_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
            if (waits[1].revents != 0) return;
            if ((waits[0].revents & POLLIN) == 0) continue;
            char question[64];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t got =
                ::recvfrom(socket_, question, sizeof question, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &size);
            if (got > 0 && std::string(question, static_cast<std::size_t>(got)) == "Discovery: Who is out there?\n") {
                ::sendto(socket_, answer_.data(), answer_.size(), 0, reinterpret_cast<const sockaddr*>(&from), size);
            }
        }
    }

    const std::string answer_;
    int socket_ = -1;
    int stop_ = ::eventfd(0, EFD_CLOEXEC);
    std::thread thread_;
};

// Two serial numbers at one Ethernet address may be one controller: with
// --all the first listed runs, the other is refused with its reason (a line
// in text, an error event in JSON) and the status is 255.
TEST(E2eHostile, TwoSerialNumbersAtOneAddressNeverRunAtOnce) {
    TestBed bed(1);
    const std::string file = bed.WriteImage("fw.mcs", QelTest::RandomImage(4096, 69));
    bed.StartSim(0, {"--serial", "QEL-ONE", "--firmware", file});
    const SecondSerialAtOneAddress other(bed.Device(0), "QEL-TWO");
    const std::vector<std::string> ports{"QEL-ONE:" + bed.DeviceAddress(0), "QEL-TWO:" + bed.DeviceAddress(0)};

    const auto text = bed.Run({"-v", "--all"});
    ASSERT_FALSE(text.timed_out) << text.output;
    EXPECT_EQ(text.exit_code, 255) << text.output;
    // Either may answer first; the first listed runs.
    const bool one_first = text.output.find("1) " + ports[0]) < text.output.find("1) " + ports[1]);
    const std::string& running = ports[one_first ? 0 : 1];
    const std::string& refused = ports[one_first ? 1 : 0];
    EXPECT_EQ(Count(text.output, "[" + refused + "] Not run: " + running + " has the same Ethernet address and runs"),
              1u)
        << text.output;
    EXPECT_EQ(Count(text.output, "[" + running + "] F/W Upgrade: DONE!\n"), 1u) << text.output;
    EXPECT_EQ(Count(text.output, "Connecting to QEL System"), 1u) << text.output;
    EXPECT_EQ(Count(text.output, "FAILED (same-address)"), 1u) << text.output;

    const auto json = bed.Run({"--json", "-v", "--all"});
    ASSERT_FALSE(json.timed_out) << json.output;
    EXPECT_EQ(json.exit_code, 255) << json.output;
    std::vector<nlohmann::json> refusals;
    for (const std::string& line : Lines(json.output)) {
        if (line.empty() || line.front() != '{') continue;
        const auto event = nlohmann::json::parse(line);
        if (event["event"] == "error") refusals.push_back(event);
    }
    ASSERT_EQ(refusals.size(), 1u) << json.output;
    EXPECT_EQ(refusals[0]["code"], "same-address");
    EXPECT_TRUE(refusals[0]["port"] == ports[0] || refusals[0]["port"] == ports[1]) << refusals[0];
}

// Records out of address order are sent in file order, as the file lists
// them, and the operator is warned once, in text and in JSON.
TEST(E2eHostile, AnImageOutOfAddressOrderIsSentAsWrittenWithAWarning) {
    TestBed bed(1);
    const std::vector<std::uint8_t> image = QelTest::RandomImage(8192, 67);
    // The two halves of the data records swapped.
    const auto lines = Lines(QelTest::WriteMcs(image));
    ASSERT_GT(lines.size(), 4u);
    const std::size_t data_end = lines.size() - 1;  // the end-of-file record
    const std::size_t middle = 1 + (data_end - 1) / 2;
    std::string text = lines.front() + "\n";
    for (std::size_t k = middle; k < data_end; ++k) text += lines[k] + "\n";
    for (std::size_t k = 1; k < middle; ++k) text += lines[k] + "\n";
    text += lines.back() + "\n";
    const std::string file = bed.Path("shuffled.mcs");
    QelTest::WriteFileBytes(file, std::vector<std::uint8_t>(text.begin(), text.end()));
    const std::string flash = bed.Path("flash.bin");
    bed.StartSim(0, {"--firmware", file, "--flash-erased", "--flash-dump", flash});
    const std::string says = "its data records are not in address order (line " + std::to_string(data_end - middle + 2);

    const auto plain = bed.Run({file}, "1\n");
    ASSERT_FALSE(plain.timed_out) << plain.output;
    EXPECT_EQ(plain.exit_code, 0) << plain.output;
    EXPECT_EQ(Count(plain.output, "Warning: MCS file " + file + ": " + says), 1u) << plain.output;
    EXPECT_EQ(Count(plain.output, "Warning"), 1u) << plain.output;
    // Sixteen bytes a record: the second half of the image, then the first.
    const auto cut = image.begin() + static_cast<std::ptrdiff_t>((middle - 1) * 16);
    std::vector<std::uint8_t> file_order(cut, image.end());
    file_order.insert(file_order.end(), image.begin(), cut);
    EXPECT_TRUE(QelTest::ReadFileBytes(flash) == QelTest::FlashOrder(file_order)) << "not sent in file order";

    const auto json = bed.Run({"--json", file});
    ASSERT_FALSE(json.timed_out) << json.output;
    EXPECT_EQ(json.exit_code, 0) << json.output;
    std::size_t warnings = 0;
    for (const std::string& line : Lines(json.output)) {
        if (line.empty() || line.front() != '{') continue;
        const auto event = nlohmann::json::parse(line);
        if (event["event"] != "warning") continue;
        ++warnings;
        EXPECT_NE(event["lines"][0].get<std::string>().find(says), std::string::npos) << event;
    }
    EXPECT_EQ(warnings, 1u) << json.output;
}

// Sets an environment variable for one scope; the utility inherits it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
};

// Inputs the scan has to leave out are said on the console, whatever the
// log keeps: an id file that is ignored and a serial port that is no
// terminal. The Ethernet unit is still found.
TEST(E2eHostile, ScanInputsLeftOutAreSaidOnTheConsole) {
    TestBed bed(1);
    bed.StartSim(0, {});
    const std::string folder = bed.Path("ids");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string not_a_port = bed.Path("not-a-port");
    QelTest::WriteFileBytes(not_a_port, {'x'});
    const ScopedEnv ids("QEL_SUPERSPEED_IDS_FILE", folder);

    const auto result = bed.Run({"-q", "--serial-port", not_a_port}, "1\n");
    ASSERT_FALSE(result.timed_out) << result.output;
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(
        Count(result.output, "Warning: the SuperSpeed USB id file " + folder + " is ignored: not a regular file\n"), 1u)
        << result.output;
    EXPECT_EQ(Count(result.output, "Warning: --serial-port " + not_a_port + " is not scanned: it is not a terminal\n"),
              1u)
        << result.output;
    EXPECT_EQ(Count(result.output, "Found Controller: Ulix3"), 1u) << result.output;

    const auto json = bed.Run({"--json", "-q", "--serial-port", not_a_port});
    EXPECT_EQ(json.exit_code, 0) << json.output;
    EXPECT_EQ(Count(json.output, "{\"event\":\"warning\""), 2u) << json.output;
}

}  // namespace
