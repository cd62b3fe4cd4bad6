#include "Session.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Console.h"
#include "FirmwareUpgradeSupervisor.h"
#include "SystemSelection.h"
#include "messaging/IConnectionManager.h"
#include "records/QELSystem.h"
#include "scan/ConnectionList.h"
#include "upgrade/FirmwareUpgrade.h"
#include "upgrade/McsImageData.h"

namespace {

using Qel::FirmwareUpgrade;
using Qel::FirmwareUpgradeErrors;

constexpr auto kPollPeriod = std::chrono::milliseconds(100);
constexpr int kPollsPerProgressLine = 20;

// Lines are built whole and written with one call, so that they never split
// around the supervisor's lines from the engine's worker thread.
void WriteLine(std::ostream& out, const std::string& line) {
    out << line + "\n" << std::flush;
}

void PrintIdentity(std::ostream& out, const Qel::QELSystem& system) {
    std::ostringstream text;
    const Qel::QELSynthesiser& synth = system.Synthesiser();
    if (synth.IsValid()) {
        const Qel::SynthCaps& caps = synth.Capabilities();
        text << "Found Synthesiser: " << synth.Model() << " : " << synth.Description() << '\n';
        text << " FW Version: ";
        Qel::PrintVersion(text, synth.Version()) << '\n';
        text << " LF: " << caps.LowerFreq / 1000000.0 << "MHz  UF: " << caps.UpperFreq / 1000000.0
             << "MHz  SC: " << caps.SysClock / 1000000.0 << "MHz" << '\n';
    }
    const Qel::QELController& controller = system.Controller();
    if (controller.IsValid()) {
        text << "Found Controller: " << controller.Model() << " : " << controller.Description() << '\n';
        text << " FW Version: ";
        Qel::PrintVersion(text, controller.Version()) << '\n';
    }
    text << '\n';
    out << text.str() << std::flush;
}

// The system number a line of input chooses: a decimal number from 1 to
// `count`, blanks around it allowed, nothing else on the line; 0 otherwise.
std::size_t ParseChoice(const std::string& line, std::size_t count) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos) return 0;
    const std::size_t last = line.find_last_not_of(" \t\r");
    std::size_t number = 0;
    for (std::size_t i = first; i <= last; ++i) {
        const char c = line[i];
        if (c < '0' || c > '9') return 0;
        number = number * 10 + static_cast<std::size_t>(c - '0');
        // Past the count no further digit can bring it back.
        if (number > count) return 0;
    }
    return number;
}

// Reads the operator's choice a whole line at a time; a line that does not
// choose a listed system asks again. Returns 0 at the end of input. A line is
// read in bounded pieces, so endless input without a line end cannot grow it.
std::size_t ReadChoice(std::ostream& out, std::istream& in, std::size_t count) {
    constexpr std::size_t kLongestChoice = 64;
    for (;;) {
        out << "Select a system to continue ... " << std::flush;
        std::string line;
        bool too_long = false;
        char c = 0;
        bool got_any = false;
        while (in.get(c)) {
            got_any = true;
            if (c == '\n') break;
            if (line.size() < kLongestChoice) {
                line.push_back(c);
            } else {
                too_long = true;
            }
        }
        if (!got_any) return 0;
        const std::size_t choice = too_long ? 0 : ParseChoice(line, count);
        if (choice != 0) return choice;
        if (!in) return 0;
    }
}

void PrintProgress(std::ostream& out, const FirmwareUpgrade& engine) {
    const std::uint32_t transferred = engine.BytesTransferred();
    const std::uint32_t total = engine.TotalBytes();
    const auto percent = static_cast<long long>(static_cast<double>(transferred) * 100.0 / static_cast<double>(total));
    WriteLine(out, "Transferred " + std::to_string(transferred) + "/" + std::to_string(total) + " bytes (" +
                       std::to_string(percent) + "%)");
}

void PrintErrors(std::ostream& out, FirmwareUpgradeErrors errors) {
    struct Report {
        std::uint8_t bit;
        const char* first;
        const char* second;
    };
    static const Report reports[] = {
        {FirmwareUpgradeErrors::StreamError, "F/W Upgrade: Stream Error", "   - Check MCS File Access permissions"},
        {FirmwareUpgradeErrors::FlashIdError, "F/W Upgrade: Unrecognised Flash ID Code", "   - Please contact Corvane"},
        {FirmwareUpgradeErrors::EraseError, "F/W Upgrade: Erase Error", "   - Please contact Corvane"},
        {FirmwareUpgradeErrors::ProgramError, "F/W Upgrade: Program Error", "   - Please contact Corvane"},
        {FirmwareUpgradeErrors::TimedOut, "F/W Upgrade: Timed Out", "   - Please try upgrade again"},
        {FirmwareUpgradeErrors::CrcError, "F/W Upgrade: CRC Error",
         "   - Please check file contents are valid MCS format"},
    };
    for (const Report& report : reports) {
        if (errors.Has(report.bit)) WriteLine(out, std::string(report.first) + "\n" + report.second);
    }
}

// Runs the engine to its end; returns the exit code.
int RunEngine(std::ostream& out, const CommandLine& cmd, const Qel::QELSystem& system, const Qel::McsImageData& image) {
    auto engine = std::make_unique<FirmwareUpgrade>(system, image);
    FirmwareUpgradeSupervisor supervisor(out);
    for (int event = 0; event < Qel::FirmwareUpgradeEvent::Count; ++event) engine->Subscribe(event, &supervisor);

    const bool started = cmd.verify ? engine->StartVerify() : engine->StartUpgrade();
    if (!started) {
        // Nothing was sent: the engine refuses a system that is not fully
        // identified or whose synthesiser cannot be upgraded remotely.
        const std::string reason = engine->FaultText();
        engine.reset();
        if (!reason.empty()) {
            WriteLine(out, "F/W Upgrade: not started: " + reason + ". Nothing was erased.");
        } else {
            WriteLine(out,
                      "F/W Upgrade: this system cannot be upgraded remotely (unidentified controller or "
                      "synthesiser, or no remote-upgrade support)");
        }
        out << '\n';
        PromptAndWaitForKey(out, false);
        return -1;
    }

    int polls = 0;
    for (;;) {
        if (engine->IsDone() && !engine->HasError()) break;
        // The poll's pace, cut short by the end of the run: the end is
        // reported at once, not at the next poll.
        engine->WaitUntilEnded(kPollPeriod);
        if (engine->HasError()) {
            PrintErrors(out, engine->GetErrors());
            const std::string reason = engine->FaultText();
            if (!reason.empty()) WriteLine(out, "F/W Upgrade: " + reason);
            WaitForKey();
            // The destructor waits for the run's closing command, so the
            // run's last events reach the supervisor before it goes.
            engine.reset();
            return -1;
        }
        if (engine->GetStatus().InProgrammingPhase()) {
            if (polls == kPollsPerProgressLine - 1) {
                PrintProgress(out, *engine);
                polls = 0;
            } else {
                ++polls;
            }
        }
    }

    // The engine raises every event of a run before it publishes done, so no
    // notification can still be running on its worker here.
    for (int event = 0; event < Qel::FirmwareUpgradeEvent::Count; ++event) engine->Unsubscribe(event, &supervisor);
    engine.reset();
    out << '\n';
    PromptAndWaitForKey(out, false);
    return 0;
}

}  // namespace

int RunSession(const CommandLine& cmd, std::ostream& out, const Qel::McsImageData& image) {
    out << '\n' << "Scanning for Qel Systems ... please wait ... " << '\n' << std::flush;

    Qel::ConnectionList connections;
    for (const std::string& name : connections.TransportNames()) {
        if (name == "CM_SERIAL") connections.Config("CM_SERIAL").Enabled = false;
    }
    const std::vector<Qel::QELSystem> systems = connections.Scan();

    if (systems.empty()) {
        out << '\n' << "Cannot find system to upgrade. Please check connection and try again." << '\n';
        out << '\n';
        PromptAndWaitForKey(out, false);
        return -1;
    }

    out << "Discovered " << systems.size() << " Qel Systems: " << '\n';
    for (std::size_t k = 0; k < systems.size(); ++k) out << "  " << k + 1 << ") " << systems[k].PortName() << '\n';

    std::size_t named = 0;
    if (cmd.system) {
        std::vector<std::string> port_names;
        for (const Qel::QELSystem& found : systems) port_names.push_back(found.PortName());
        named = ChooseNamedSystem(out, port_names, *cmd.system);
        if (named == 0) {
            out << '\n';
            PromptAndWaitForKey(out, false);
            return -1;
        }
    }
    const std::size_t choice = cmd.system ? named : ReadChoice(out, std::cin, systems.size());
    if (choice == 0) {
        out << '\n' << '\n' << "No system selected (end of input)." << '\n';
        out << '\n';
        PromptAndWaitForKey(out, false);
        return -1;
    }

    Qel::QELSystem system = systems[choice - 1];
    system.Connect();
    out << '\n' << "Connecting to QEL System on port: " << system.PortName() << '\n';
    PrintIdentity(out, system);

    if (cmd.query) {
        out << '\n';
        PromptAndWaitForKey(out, false);
        return 0;
    }

    if (system.Conn() == nullptr || !system.Conn()->IsOpen()) {
        out << "Unable to connect to QEL System on port: " << system.PortName()
            << ". Please check connection and try again." << '\n';
        out << '\n';
        PromptAndWaitForKey(out, false);
        return -1;
    }

    return RunEngine(out, cmd, system, image);
}
