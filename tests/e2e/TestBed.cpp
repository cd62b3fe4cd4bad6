/*
 * Builds the isolated world the end-to-end tests run the utility in and supplies the helpers they
 * use to read its output. The constructor makes the private folders and one namespace per side of
 * each link; StartSim or StartSimIn then launches simulators and blocks until their sockets
 * listen; Run starts the utility in the host namespace with the bed's environment, types the
 * input, closes it and waits. The destructor drops simulators before the namespaces they run in.
 * Lines, FindLine and Count are free functions over captured output.
 */
#include "tests/e2e/TestBed.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "tests/support/McsImage.h"

namespace QelTest {

// Both paths come from macros the build defines.
std::string UtilityPath() {
    return QEL_FW_UPGRADE_PATH;
}
std::string SimPath() {
    return QEL_SIM_PATH;
}

TestBed::TestBed(int links) {
    // No folder or namespace is made unless ProcessIsolated reports true; otherwise
    // IsolationError's text goes into the exception.
    if (!ProcessIsolated()) throw std::runtime_error(IsolationError());
    for (const char* name : {"home", "data", "tmp"}) {
        // mkdir fails on an existing entry too, so a bed never takes over folders already there;
        // mode 0700 keeps them private.
        if (mkdir(Path(name).c_str(), 0700) != 0) throw std::runtime_error("cannot create " + Path(name));
    }
    host_ = std::make_unique<NetNs>("host");
    for (int k = 0; k < links; ++k) {
        devices_.push_back(std::make_unique<NetNs>("dev" + std::to_string(k)));
        const std::string subnet = "198.51.100.";
        // A /26 holds 64 addresses, so links never overlap: link k's host end is 64k+1 and its
        // device end is 64k+2, e.g. link 1 gives host .65 and device .66. The host end is named
        // h<k>, the device end eth0.
        AddVeth(*host_, "h" + std::to_string(k), subnet + std::to_string(k * 64 + 1) + "/26", *devices_.back(), "eth0",
                DeviceAddress(k) + "/26");
    }
}

// Simulated systems go before their namespaces; the folder goes last.
TestBed::~TestBed() {
    // Clearing the simulators first ends them while their namespaces still exist; then the device
    // namespaces go, then the host.
    sims_.clear();
    devices_.clear();
    host_.reset();
}

std::string TestBed::DeviceAddress(int link, int unit) const {
    // Further units take the next addresses: link 0 unit 1 is .3, link 1 unit 2 is .68.
    return "198.51.100." + std::to_string(link * 64 + 2 + unit);
}

BackgroundProcess& TestBed::StartSimIn(const NetNs& ns, const std::string& address,
                                       const std::vector<std::string>& options) {
    std::vector<std::string> argv{SimPath(), "--net", address};
    argv.insert(argv.end(), options.begin(), options.end());
    sims_.push_back(std::make_unique<BackgroundProcess>(ns, argv));
    BackgroundProcess& sim = *sims_.back();
    // Ready means the report port (TCP 28244) and the discovery port (UDP 28242) are both open; if
    // not, the simulator's output goes into the exception.
    if (!sim.WaitForPort("tcp", 28244) || !sim.WaitForPort("udp", 28242)) {
        throw std::runtime_error("qel_sim did not start: " + sim.Output());
    }
    return sim;
}

BackgroundProcess& TestBed::StartSim(int link, const std::vector<std::string>& options, int unit) {
    const NetNs& device = *devices_.at(static_cast<std::size_t>(link));
    // A later unit's address must be on eth0 before its simulator tries to bind it.
    if (unit > 0) device.RunChecked({"ip", "addr", "add", DeviceAddress(link, unit) + "/26", "dev", "eth0"});
    std::vector<std::string> argv{SimPath(), "--net", DeviceAddress(link, unit)};
    argv.insert(argv.end(), options.begin(), options.end());
    sims_.push_back(std::make_unique<BackgroundProcess>(device, argv));
    BackgroundProcess& sim = *sims_.back();
    // Unit 0 can be waited on by port number alone; later units share the namespace's socket
    // tables with earlier ones, so WaitForUnit checks this unit's own address and the number of
    // discovery sockets, unit + 1.
    const bool ready = unit == 0 ? sim.WaitForPort("tcp", 28244) && sim.WaitForPort("udp", 28242)
                                 : WaitForUnit(sim, DeviceAddress(link, unit), unit + 1);
    if (!ready) throw std::runtime_error("qel_sim did not start: " + sim.Output());
    return sim;
}

// A further unit on a link shares the namespace's socket tables with those
// started before it: its report port is told apart by its address, and its
// discovery socket (bound to every address) by the count of them.
bool TestBed::WaitForUnit(const BackgroundProcess& sim, const std::string& address, int units) {
    in_addr wanted{};
    inet_pton(AF_INET, address.c_str(), &wanted);
    char report[32];
    // /proc shows the address as the 32-bit value in host order, then the port.
    std::snprintf(report, sizeof report, "%08X:%04X", wanted.s_addr, 28244);
    char discovery_port[8];
    // ":6E52" matches the discovery port on any local address.
    std::snprintf(discovery_port, sizeof discovery_port, ":%04X", 28242);
    // Polls every 20 ms for at most ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        bool listening = false;
        int discovery = 0;
        for (const SocketRow& row : SocketTable(sim.Pid(), "tcp")) {
            // "0A" is the LISTEN state in /proc/net/tcp.
            if (row.local == report && row.state == "0A") listening = true;
        }
        for (const SocketRow& row : SocketTable(sim.Pid(), "udp")) {
            // Every unit's discovery socket counts here, so unit 1 is ready only once two are
            // open.
            if (row.local.ends_with(discovery_port)) ++discovery;
        }
        if (listening && discovery >= units) return true;
        // Gives up early once the simulator has exited.
        if (!sim.Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string TestBed::Path(const std::string& name) const {
    return folder_.Path() + "/" + name;
}

std::vector<std::string> TestBed::LogFiles() const {
    std::vector<std::string> files;
    // The utility keeps its log in a folder of its own inside TMPDIR.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TempFolder())) {
        const std::string name = entry.path().filename().string();
        // Only what the utility wrote: never a planted link or FIFO.
        if (name.rfind("qellog_", 0) == 0 && entry.is_regular_file() && !entry.is_symlink()) {
            files.push_back(entry.path().string());
        }
    }
    return files;
}

std::string TestBed::WriteImage(const std::string& name, const std::vector<std::uint8_t>& image) {
    // WriteMcs renders the image as MCS text, written to the file byte for byte.
    const std::string text = WriteMcs(image);
    const std::string path = Path(name);
    WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
    return path;
}

std::map<std::string, std::string> TestBed::Environment() const {
    // TZ fixes the zone name that the firmware version lines end with.
    return {{"HOME", Path("home")}, {"XDG_DATA_HOME", DataHome()}, {"TMPDIR", TempFolder()}, {"TZ", "UTC"}};
}

std::unique_ptr<LiveProcess> TestBed::Start(const std::vector<std::string>& args, const LiveOptions& options) {
    std::vector<std::string> argv{UtilityPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The utility gets the host namespace only, so it can reach the simulators solely over the
    // veth links.
    return std::make_unique<LiveProcess>(*host_, argv, Environment(), options);
}

ProcessResult TestBed::Run(const std::vector<std::string>& args, const std::string& input,
                           std::chrono::milliseconds bound) {
    const std::unique_ptr<LiveProcess> utility = Start(args);
    utility->Type(input);
    // Closing standard input after typing makes a prompt that wants more input read end of file
    // instead of waiting out the bound.
    utility->CloseInput();
    return utility->Wait(bound);
}

std::vector<std::string> Lines(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

long FindLine(const std::vector<std::string>& lines, const std::string& line, long from) {
    // A negative start is treated as 0.
    for (long i = from < 0 ? 0 : from; i < static_cast<long>(lines.size()); ++i) {
        if (lines[static_cast<std::size_t>(i)] == line) return i;
    }
    return -1;
}

std::size_t Count(const std::string& output, const std::string& text) {
    std::size_t count = 0;
    // The search resumes after each match, so overlaps are not counted: "aa" occurs twice in
    // "aaaa", "aaa" only once.
    for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++count;
    return count;
}

}  // namespace QelTest
