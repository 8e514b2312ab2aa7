#pragma once

#include <cerrno>
#include <expected>
#include <filesystem>
#include <string_view>

namespace quelvarin {

// A path from the page's text. A NUL byte would silently cut the path short at the system call
// (and name another file), so such a text is refused with EINVAL.
inline std::expected<std::filesystem::path, int> path_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(EINVAL);
  return std::filesystem::path(text);
}

}  // namespace quelvarin
