// The daemon's log: one line per event on standard error, each beginning with "[helper] "
// (launchd appends the daemon's standard error to its log file). Every line goes through the
// bounded writer: escaped, cut to a fixed length, each kind of line limited in rate.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quelvarin::helper {

void helper_log(std::string_view text);

// Values that come from a request are logged through this, so that a request cannot forge
// further lines in root's log: control characters are shown as escapes.
std::string loggable(std::string_view text);

// A value from a request nobody has vouched for yet: cut to a few hundred bytes, then escaped.
std::string loggable_short(std::string_view text);

// A line about a refused request: the same bounds as every line (helper_log), kept as its own
// name where the refusals are logged.
void helper_log_refusal(std::string_view text);
// Starts every kind of line afresh (tests start each case with it).
void reset_refusal_log_limit();

// Tests collect the lines instead; set before any thread logs (it starts the limits afresh).
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace quelvarin::helper
