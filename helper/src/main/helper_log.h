// The daemon's log: one line per event on standard error, each beginning with "[helper] "
// (launchd appends the daemon's standard error to its log file).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quelvarin::helper {

void helper_log(std::string_view text);

// Values that come from a request are logged through this, so that a request cannot forge
// further lines in root's log: control characters are shown as escapes.
std::string loggable(std::string_view text);

// Tests collect the lines instead; set before any thread logs.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace quelvarin::helper
