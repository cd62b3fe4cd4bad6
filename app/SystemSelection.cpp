#include "app/SystemSelection.h"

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

std::size_t ChooseNamedSystem(std::ostream& out, const std::vector<std::string>& port_names, std::string_view name) {
    const std::vector<std::size_t> named = SystemsNamed(port_names, name);
    if (named.size() == 1) return named.front() + 1;

    out << '\n';
    if (named.empty()) {
        out << "No Qel System has the port name or serial number \"" << name << "\"." << '\n';
    } else {
        out << named.size() << " Qel Systems have the port name or serial number \"" << name
            << "\"; name one by its port name." << '\n';
    }
    return 0;
}
