// Text that came from a device (serial numbers, model names, descriptions,
// discovery answers and the port names built from them), made safe to show
// on a terminal. A hostile or broken unit could otherwise move the cursor,
// rewrite earlier lines or change the terminal's settings with escape
// sequences in its serial number.
//
// Pure functions; no state, no locks.
#pragma once

#include <string>
#include <string_view>

// `text` with every byte that a terminal would not show as itself replaced
// by '?': C0 controls and DEL, bytes that are not part of well-formed UTF-8,
// and the code points that act as controls when encoded (C1 controls,
// line and paragraph separators, bidirectional overrides and isolates).
// Printable ASCII and well-formed printable UTF-8 pass unchanged.
std::string ShownText(std::string_view text);
