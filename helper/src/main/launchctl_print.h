#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelvarin::helper {

// The pid of a running job from the text of `launchctl print`: the first line that, trimmed,
// begins with "pid =" and carries a number between its first "=" and a second one (or the end).
std::optional<std::uint32_t> pid_from_launchctl_print(std::string_view text);

}  // namespace quelvarin::helper
