// qel_sim's front ends keep the pace asked on its command line: every
// answer comes, byte for byte what the unpaced system answers, and none
// before its time. (The timing rule itself is PacingTest's, on a hand-driven
// clock; here only that each front end applies it.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim/Device.h"
#include "tests/sim/SimHost.h"
#include "tests/support/NetNs.h"
#include "tests/support/Process.h"
#include "tests/support/SimProcess.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// The same serial goes to every qel_sim run and to the reference device, so their answers can
// match byte for byte.
constexpr const char* kSerial = "SN77";

// Holds the bytes received and the wall time from just before the request was written until
// reading stopped.
struct Exchange {
    Bytes answers;
    Clock::duration took{};
};

// What the unpaced system answers to `request`.
Bytes Expected(const Bytes& request) {
    // Builds the reference from the default profile with the test serial and joins every output,
    // with no pacing.
    QelSim::Profile profile = QelSim::DefaultProfile();
    profile.serial = kSerial;
    QelSim::Device device(profile);
    Bytes all;
    for (const QelSim::Output& output : device.Consume(request))
        all.insert(all.end(), output.bytes.begin(), output.bytes.end());
    return all;
}

// Writes `request` to `fd` and reads until `count` bytes came or 10 s passed.
Exchange Talk(int fd, const Bytes& request, std::size_t count) {
    // Reads in 50 ms poll slices, so the 10 s bound is checked even while nothing arrives. A read
    // of zero or less, at end of file or on error, ends reading early, and the bytes so far are
    // returned.
    Exchange exchange;
    const auto start = Clock::now();
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const auto bound = start + 10s;
    std::uint8_t buffer[512];
    while (exchange.answers.size() < count && Clock::now() < bound) {
        pollfd p{fd, POLLIN, 0};
        // A poll that times out or is interrupted just loops back to check the count and the
        // bound.
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        exchange.answers.insert(exchange.answers.end(), buffer, buffer + n);
    }
    exchange.took = Clock::now() - start;
    return exchange;
}

// The byte count is not needed here, since the whole stdout is collected once the process exits.
// The measured time includes process start and exit, which can only lengthen it.
Exchange OverStdio(const std::vector<std::string>& pacing, const Bytes& request, std::size_t) {
    std::vector<std::string> argv{QEL_SIM_PATH, "--stdio", "--serial", kSerial};
    argv.insert(argv.end(), pacing.begin(), pacing.end());
    QelTest::ProcessOptions options;
    options.input.assign(request.begin(), request.end());
    options.timeout = 30s;
    const auto start = Clock::now();
    const QelTest::ProcessResult result = QelTest::RunProcess(argv, options);
    EXPECT_EQ(result.exit_code, 0) << result.output;
    return {Bytes(result.output.begin(), result.output.end()), Clock::now() - start};
}

Exchange OverPty(const std::vector<std::string>& pacing, const Bytes& request, std::size_t count) {
    QelTest::TempDir dir;
    const std::string link = dir.Path() + "/ttyQEL0";
    std::vector<std::string> argv{QEL_SIM_PATH, "--pty", link, "--serial", kSerial};
    argv.insert(argv.end(), pacing.begin(), pacing.end());
    QelTest::SimProcess sim(argv);
    // The link is opened only after the program announces that it serves, so the open cannot race
    // its creation.
    if (!sim.WaitForOutput("qel_sim: serving", 30s)) {
        ADD_FAILURE() << sim.Output();
        return {};
    }
    const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        ADD_FAILURE() << "cannot open " << link;
        return {};
    }
    termios t{};
    tcgetattr(fd, &t);
    // Raw mode keeps the terminal layer from echoing or translating bytes, which would corrupt the
    // binary frames.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    const Exchange exchange = Talk(fd, request, count);
    ::close(fd);
    return exchange;
}

Exchange OverNetwork(const std::vector<std::string>& pacing, const Bytes& request, std::size_t count) {
    // Runs qel_sim in its own network namespace, so the fixed report port 28244 cannot clash with
    // anything else on the machine.
    QelTest::NetNs ns("pace");
    std::vector<std::string> argv{QEL_SIM_PATH, "--net", "127.0.0.1", "--serial", kSerial};
    argv.insert(argv.end(), pacing.begin(), pacing.end());
    QelTest::BackgroundProcess sim(ns, argv);
    if (!sim.WaitForPort("tcp", 28244)) {
        ADD_FAILURE() << sim.Output();
        return {};
    }
    // The client socket is made inside the same namespace, so the loopback address reaches the
    // simulator there.
    QelTest::ScopedNetNs inside(ns);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(28244);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "cannot connect to the report port";
        ::close(fd);
        return {};
    }
    const Exchange exchange = Talk(fd, request, count);
    ::close(fd);
    return exchange;
}

// Network namespaces need an isolated process, hence the assert first.
TEST(SimPacedFrontEnds, EveryFrontEndAnswersEveryReportAndNoneBeforeItsTime) {
    ASSERT_TRUE(QelTest::ProcessIsolated()) << QelTest::IsolationError();
    const Bytes poll = QelSimTest::Read(0x20, 0, 4);
    const Bytes magic = QelSimTest::Read(0x11, 0, 2);
    const Bytes serial = QelSimTest::Read(0x13, 0, 16);
    // The three reports are the magic read, the serial read and the status poll, joined into one
    // request.
    Bytes three = magic;
    three.insert(three.end(), serial.begin(), serial.end());
    three.insert(three.end(), poll.begin(), poll.end());

    const struct {
        const char* what;
        std::vector<std::string> pacing;
        Bytes request;
        Clock::duration earliest;
    } paces[] = {
        // Three reports in one write, handled one after another.
        {"report time", {"--report-ms", "40"}, three, 3 * 40ms},
        // There and back again.
        {"link delay", {"--link-delay-ms", "60"}, magic, 2 * 60ms},
        {"both", {"--report-ms", "30", "--link-delay-ms", "20"}, three, 3 * 30ms + 2 * 20ms},
    };
    const struct {
        const char* name;
        std::function<Exchange(const std::vector<std::string>&, const Bytes&, std::size_t)> exchange;
    } front_ends[] = {{"stdio", OverStdio}, {"pty", OverPty}, {"net", OverNetwork}};

    for (const auto& front_end : front_ends) {
        for (const auto& pace : paces) {
            SCOPED_TRACE(std::string(front_end.name) + ", " + pace.what);
            const Bytes expected = Expected(pace.request);
            // The expected length tells the pty and network readers when to stop waiting.
            const Exchange exchange = front_end.exchange(pace.pacing, pace.request, expected.size());
            EXPECT_EQ(exchange.answers, expected);
            // Only a lower bound is checked, because extra time from process start or scheduling
            // is allowed.
            EXPECT_GE(exchange.took, pace.earliest);
        }
    }
}

}  // namespace
