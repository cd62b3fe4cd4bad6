/*
 * Wires one system's reporter: prefix buffers carrying its bracketed port name feed TextReporter,
 * which writes only through them.
 */
#include "app/SystemTextReporter.h"

#include "app/DeviceText.h"

// Each ostream takes a buffer member declared before it, so that buffer already exists here.
SystemTextStreams::SystemTextStreams(std::ostream& out, std::ostream& warnings, std::mutex& target_lock,
                                     const std::string& prefix)
    : out_lines(out, target_lock, prefix),
      warning_lines(warnings, target_lock, prefix),
      out_stream(&out_lines),
      warning_stream(&warning_lines) {}

SystemTextReporter::SystemTextReporter(std::ostream& out, std::ostream& warnings, std::mutex& target_lock,
                                       const std::string& port)
    : SystemTextStreams(out, warnings, target_lock, "[" + ShownText(port) + "] "),
      TextReporter(out_stream, warning_stream, Role::System) {}
