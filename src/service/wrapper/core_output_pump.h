#pragma once

#include <chrono>
#include <filesystem>

#include "common/unique_fd.h"

namespace quelvarin::wrapper {

inline constexpr std::chrono::seconds kStartupLogWindow{10};

// Copies the core's console output of its first ten seconds (from `started`) into startup.log,
// line by line, then keeps draining the pipe to its end so that the core never blocks on it.
// The log is opened in append mode and never through a symbolic link; when it cannot be opened
// the pipe is only drained.
void pump_core_output(UniqueFd pipe, std::filesystem::path startup_log,
                      std::chrono::steady_clock::time_point started);

}  // namespace quelvarin::wrapper

namespace quelvarin::wrapper {

// The same with startup.log already open (for appending; an empty descriptor only drains): the
// service mode opens it with the user's rights before the copiers start.
void pump_core_output(UniqueFd pipe, UniqueFd startup_log,
                      std::chrono::steady_clock::time_point started);

// Opens startup.log as the copiers do: append mode, created when missing, never through a link.
UniqueFd open_startup_log(const std::filesystem::path& startup_log);

}  // namespace quelvarin::wrapper
