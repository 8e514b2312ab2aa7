/*
 * Walks the text line by line and returns the first pid that parses, passing over "pid =" lines
 * whose value is no number.
 */
#include "launchctl_print.h"

#include "text_util.h"

namespace quelvarin::helper {

std::optional<std::uint32_t> pid_from_launchctl_print(std::string_view text) {
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii(line);
    if (line.size() < 5 || !line.starts_with("pid =")) continue;
    std::string_view value = line.substr(line.find('=') + 1);
    // "pid = 512 = x" is cut to 512; with no second "=", the whole rest stays.
    value = value.substr(0, value.find('='));
    std::uint32_t pid = 0;
    if (parse_u32(trim_ascii(value), pid)) return pid;
  }
  return std::nullopt;
}

}  // namespace quelvarin::helper
