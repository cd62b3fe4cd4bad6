/*
 * Draws the programming phase's progress as one terminal line rewritten in place, with the rate
 * and time left after it. Progress writes the line and marks it open under TextReporter's mutex;
 * BeforeWrite, run before any other output, ends an open line with a line end so the next line
 * starts on its own.
 */
#include "app/LiveTerminalReporter.h"

#include <cmath>
#include <cstdio>
#include <ostream>

LiveTerminalReporter::LiveTerminalReporter(std::ostream& out, std::ostream& chatter)
    : TextReporter(out, chatter, false) {}

std::string LiveTerminalReporter::RateText(const ProgressReport& progress) {
    char text[64];
    // No rate yet (0 until the meter knows one) shows dashes, so the line's width stays the same
    // as once a figure appears.
    if (progress.rate <= 0) return "  -- KiB/s";
    std::string result = "  " + RateFigure(progress.rate);
    if (progress.seconds_left) {
        // Rounded up to whole seconds: 12.2 s left shows "13 s left", and 75 s shows "1:15 left".
        const long seconds = std::lround(std::ceil(*progress.seconds_left));
        if (seconds >= 60) {
            std::snprintf(text, sizeof text, ", %ld:%02ld left", seconds / 60, seconds % 60);
        } else {
            std::snprintf(text, sizeof text, ", %ld s left", seconds);
        }
        result += text;
    }
    return result;
}

void LiveTerminalReporter::BeforeWrite() {
    // Only the first write after a progress drawing adds the line end; later writes find the flag
    // cleared.
    if (!line_open_) return;
    line_open_ = false;
    out_ << '\n';
}

void LiveTerminalReporter::Progress(const ProgressReport& progress) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Carriage return, the line, then erase whatever a longer earlier
    // drawing left to its right.
    out_ << '\r' << ProgressLine(progress) << RateText(progress) << "\x1b[K" << std::flush;
    line_open_ = true;
}
