#include "app/SystemSelection.h"

#include <algorithm>
#include <cctype>

#include "app/DeviceText.h"

namespace {

// The first listed system that is the same unit as system `k` (the same
// serial number at the same Ethernet address); `k` itself when none is
// listed before it.
std::size_t FirstOfUnit(const std::vector<ListedSystem>& systems, std::size_t k) {
    const ListedSystem& system = systems[k];
    if (system.address.empty()) return k;
    for (std::size_t j = 0; j < k; ++j) {
        if (systems[j].address == system.address && SerialNumberOf(systems[j].port) == SerialNumberOf(system.port)) {
            return j;
        }
    }
    return k;
}

// The line a system refused for its address carries.
std::string AddressRefusal(const ListedSystem& running) {
    return "Not run: " + ShownText(running.port) +
           " has the same Ethernet address and runs; systems at one address may share one controller, and are "
           "never run at the same time.";
}

// The system already taken to run at `system`'s Ethernet address; none when
// it has none or nothing runs there.
const SystemPick* RunningAt(const std::vector<ListedSystem>& systems, const std::vector<SystemPick>& picks,
                            const ListedSystem& system) {
    if (system.address.empty()) return nullptr;
    for (const SystemPick& pick : picks) {
        if (pick.refusal.empty() && systems[pick.index].address == system.address) return &pick;
    }
    return nullptr;
}

bool SameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// The port names and serial numbers that `name` would mean but for case,
// each once, in list order.
std::vector<std::string> NamesButForCase(const std::vector<std::string>& port_names, std::string_view name) {
    std::vector<std::string> names;
    if (name.empty()) return names;
    const auto add = [&names](std::string_view found) {
        if (std::find(names.begin(), names.end(), found) == names.end()) names.emplace_back(found);
    };
    for (const std::string& port : port_names) {
        if (SameIgnoringCase(port, name)) add(port);
        if (SameIgnoringCase(SerialNumberOf(port), name)) add(SerialNumberOf(port));
    }
    return names;
}

// The line that offers what a name that matched nothing meant but for case;
// empty when nothing is that close.
std::string CaseHint(const std::vector<std::string>& port_names, std::string_view name) {
    const std::vector<std::string> near = NamesButForCase(port_names, name);
    if (near.empty()) return {};
    std::string line = "Did you mean";
    for (std::size_t k = 0; k < near.size(); ++k) {
        line += (k == 0 ? " \"" : k + 1 == near.size() ? " or \"" : ", \"") + ShownText(near[k]) + "\"";
    }
    return line + "? Names are matched with case.";
}

}  // namespace

std::string_view SerialNumberOf(std::string_view port_name) {
    return port_name.substr(0, port_name.find(':'));
}

std::string EthernetAddressOf(std::string_view port_name) {
    const std::size_t colon = port_name.rfind(':');
    std::string_view address = colon == std::string_view::npos ? std::string_view() : port_name.substr(colon + 1);
    const std::size_t dash = address.rfind('-');
    if (dash != std::string_view::npos && dash + 1 < address.size() &&
        address.find_first_not_of("0123456789", dash + 1) == std::string_view::npos) {
        address = address.substr(0, dash);
    }
    return std::string(address);
}

std::vector<std::size_t> SystemsNamed(const std::vector<std::string>& port_names, std::string_view name) {
    std::vector<std::size_t> named;
    if (name.empty()) return named;
    // A port name given whole means that port only, even where it is also
    // another system's serial number (an FTDI system's port name is its
    // serial number, which its Ethernet port name starts with too).
    for (std::size_t k = 0; k < port_names.size(); ++k) {
        if (port_names[k] == name) named.push_back(k);
    }
    if (!named.empty()) return named;
    for (std::size_t k = 0; k < port_names.size(); ++k) {
        if (SerialNumberOf(port_names[k]) == name) named.push_back(k);
    }
    return named;
}

SystemChoice ChooseNamedSystems(const std::vector<ListedSystem>& systems, const std::vector<std::string>& names) {
    std::vector<std::string> port_names;
    for (const ListedSystem& system : systems) port_names.push_back(system.port);
    SystemChoice choice;
    std::vector<std::size_t> units;
    for (const std::string& name : names) {
        std::vector<std::size_t> named;
        for (const std::size_t k : SystemsNamed(port_names, name)) {
            const std::size_t unit = FirstOfUnit(systems, k);
            if (std::find(named.begin(), named.end(), unit) == named.end()) named.push_back(unit);
        }
        // Guessing could upgrade the wrong unit.
        if (named.size() != 1) {
            const std::string shown = "\"" + ShownText(name) + "\"";
            if (named.empty()) {
                choice.error = ErrorReport{"no-match",
                                           {"", "No Qel System has the port name or serial number " + shown + "."}};
                // The names are taken exactly; a typed name that differs
                // only in case most likely meant one of these.
                if (const std::string hint = CaseHint(port_names, name); !hint.empty()) {
                    choice.error->lines.push_back(hint);
                }
                return choice;
            }
            choice.error = ErrorReport{
                          "ambiguous",
                          {"", std::to_string(named.size()) + " Qel Systems have the port name or serial number " +
                                   shown + "; name one by its port name."}};
            return choice;
        }
        if (std::find(units.begin(), units.end(), named.front()) == units.end()) units.push_back(named.front());
    }
    // Two runs on one controller at once would wreck its flash.
    for (std::size_t i = 0; i < units.size(); ++i) {
        for (std::size_t j = i + 1; j < units.size(); ++j) {
            const std::string& first = systems[units[i]].port;
            const std::string& second = systems[units[j]].port;
            if (SerialNumberOf(first) != SerialNumberOf(second)) continue;
            choice.error = ErrorReport{"same-unit",
                                       {"", ShownText(first) + " and " + ShownText(second) +
                                                " have the same serial number and may be one unit; name only one "
                                                "of them."}};
            return choice;
        }
    }
    for (const std::size_t unit : units) {
        const SystemPick* running = RunningAt(systems, choice.picks, systems[unit]);
        choice.picks.push_back({unit, running != nullptr ? AddressRefusal(systems[running->index]) : std::string()});
    }
    return choice;
}

SystemChoice ChooseAllSystems(const std::vector<ListedSystem>& systems) {
    SystemChoice choice;
    for (std::size_t k = 0; k < systems.size(); ++k) {
        // The same unit listed again needs no word: it is taken once.
        if (FirstOfUnit(systems, k) != k) continue;
        const auto same_serial = std::find_if(choice.picks.begin(), choice.picks.end(), [&](const SystemPick& pick) {
            return SerialNumberOf(systems[pick.index].port) == SerialNumberOf(systems[k].port);
        });
        if (same_serial != choice.picks.end()) {
            // A unit seen over USB and over Ethernet is taken once, over the
            // transport scanned first.
            choice.warnings.push_back("Warning: " + ShownText(systems[k].port) +
                                      " is left out: it has the serial number of " +
                                      ShownText(systems[same_serial->index].port) + " and may be the same unit");
            continue;
        }
        const SystemPick* running = RunningAt(systems, choice.picks, systems[k]);
        choice.picks.push_back({k, running != nullptr ? AddressRefusal(systems[running->index]) : std::string()});
    }
    return choice;
}
