/*
 * Unpacks a firmware version reply into version numbers and a std::tm build time, and prints it;
 * PrintVersion checks the decoded day and month before it formats the time.
 */
#include "records/FirmwareVersion.h"

#include <array>

namespace Qel {

FirmwareVersion DecodeVersion(const std::vector<std::uint16_t>& words) {
    std::array<std::uint16_t, 4> w{};
    for (std::size_t i = 0; i < w.size() && i < words.size(); ++i) {
        w[i] = words[i];
    }

    FirmwareVersion version;
    version.Major = w[0] >> 8;
    version.Minor = w[0] & 0xFF;
    version.Revision = w[1];

    std::tm& t = version.BuildTime;
    t.tm_sec = 0;
    t.tm_min = w[3] & 0xFF;
    t.tm_hour = w[3] >> 8;
    t.tm_mday = w[2] & 0x1F;
    // The month field is 1-based but tm_mon is 0-based; a field of 0 gives -1, which PrintVersion
    // treats as no date.
    t.tm_mon = ((w[2] >> 5) & 0x0F) - 1;
    // tm_year counts from 1900, so adding 100 moves the 7-bit field's start to 2000: a field of 5
    // gives 105.
    t.tm_year = (w[2] >> 9) + 100;
    t.tm_wday = 1;
    t.tm_yday = 1;
    t.tm_isdst = 0;
    return version;
}

std::ostream& PrintVersion(std::ostream& out, const FirmwareVersion& version) {
    out << version.Major << '.' << version.Minor << '.' << version.Revision;

    const std::tm& t = version.BuildTime;
    const bool names_a_date = t.tm_mday >= 1 && t.tm_mday <= 31 && t.tm_mon >= 0 && t.tm_mon <= 11;
    if (!names_a_date) {
        return out << "  (build date unknown)";
    }

    std::array<char, 100> text{};
    // strftime may normalise or look up fields of its argument; work on a copy.
    std::tm copy = t;
    // strftime returns 0 when the text does not fit, and then nothing after the version numbers is
    // written.
    const std::size_t length = std::strftime(text.data(), text.size(), "  %a %b %d %Y %H:%M %Z", &copy);
    return out.write(text.data(), static_cast<std::streamsize>(length));
}

}  // namespace Qel
