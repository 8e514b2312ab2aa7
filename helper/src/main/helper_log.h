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

// A value from a request nobody has vouched for yet: cut to a few hundred bytes, then escaped.
std::string loggable_short(std::string_view text);

// A line about a refused request. Anyone who may connect can send refusals as fast as the
// daemon answers, so at most kRefusalBurst of them reach the log in each kRefusalWindow; the
// rest are counted and the count is logged with the next line that gets through.
inline constexpr int kRefusalBurst = 20;
inline constexpr int kRefusalWindowSeconds = 10;
void helper_log_refusal(std::string_view text);
// Starts a fresh window (tests start each case with one).
void reset_refusal_log_limit();

// Tests collect the lines instead; set before any thread logs.
using LogSink = std::function<void(std::string_view line)>;
void set_log_sink(LogSink sink);

}  // namespace quelvarin::helper
