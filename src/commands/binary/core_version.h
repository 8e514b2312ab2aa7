// Asks the proxy core for its version.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quelvarin::binary {

// The first line of the core's "version" output: up to the first "\n", without one "\r"
// before it; "unknown" for no output at all.
std::string first_version_line(std::string_view output);

std::expected<std::string, std::string> get_singbox_version(const std::string& singbox_path);

}  // namespace quelvarin::binary
