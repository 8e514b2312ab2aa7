/*
 * Cuts decoded tool output into separate lines in a single pass.
 */
#include "common/text_lines.h"

#include "common/utf8.h"

namespace quelvarin {

std::vector<std::string> output_lines(std::string_view output) {
  std::string text = utf8_lossy(output);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "a\r\n\nb" gives "a", "" and "b"; "a\n" gives only "a", and empty text gives no lines.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (end != std::string::npos && line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace quelvarin
