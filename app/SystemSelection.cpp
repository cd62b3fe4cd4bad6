#include "app/SystemSelection.h"

#include <algorithm>
#include <cctype>
#include <ostream>

std::string_view SerialNumberOf(std::string_view port_name) {
    return port_name.substr(0, port_name.find(':'));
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

namespace {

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

}  // namespace

std::size_t ChooseNamedSystem(std::ostream& out, const std::vector<std::string>& port_names, std::string_view name) {
    const std::vector<std::size_t> named = SystemsNamed(port_names, name);
    if (named.size() == 1) return named.front() + 1;

    out << '\n';
    if (named.empty()) {
        out << "No Qel System has the port name or serial number \"" << name << "\"." << '\n';
        // The names are taken exactly; a typed name that differs only in
        // case most likely meant one of these.
        const std::vector<std::string> near = NamesButForCase(port_names, name);
        if (!near.empty()) {
            out << "Did you mean";
            for (std::size_t k = 0; k < near.size(); ++k) {
                out << (k == 0 ? " \"" : k + 1 == near.size() ? " or \"" : ", \"") << near[k] << '"';
            }
            out << "? Names are matched with case." << '\n';
        }
    } else {
        out << named.size() << " Qel Systems have the port name or serial number \"" << name
            << "\"; name one by its port name." << '\n';
    }
    return 0;
}
