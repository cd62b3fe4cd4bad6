// A settings file's text: the screen decides what reaches Boost.Log's
// parsers, and whatever it lets through must not take the program down
// (exceptions are the parsers' way of refusing and are fine).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/filter_parser.hpp>
#include <boost/log/utility/setup/formatter_parser.hpp>
#include <boost/log/utility/setup/settings_parser.hpp>

#include "logging/SettingsScreen.h"

namespace logging = boost::log;

namespace {

// What the program registers before it reads its settings.
bool RegisterFactories() {
    logging::register_simple_formatter_factory<logging::trivial::severity_level, char>("Severity");
    logging::register_simple_filter_factory<logging::trivial::severity_level, char>("Severity");
    return true;
}

template <class Tree>
void ParseValues(const Tree& tree) {
    for (const auto& key : tree) {
        const std::string value = key.second.template get_value<std::string>();
        try {
            if (key.first == "Filter") (void)logging::parse_filter(value);
            if (key.first == "Format") (void)logging::parse_formatter(value);
        } catch (const std::exception&) {
            // A value the parser refuses: logging would be switched off.
        }
        ParseValues(key.second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool registered = RegisterFactories();
    (void)registered;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!Qel::Logging::SettingsTextAcceptable(text)) return 0;
    try {
        std::istringstream in(text);
        const logging::settings settings = logging::parse_settings(in);
        // The recursive descent into nested brackets happens in these two.
        ParseValues(settings.property_tree());
    } catch (const std::exception&) {}
    return 0;
}
