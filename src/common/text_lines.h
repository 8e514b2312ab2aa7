#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelvarin {

// Without blanks (space, tab, line breaks, vertical tab, form feed) at either end.
std::string_view trim_blanks(std::string_view text);

// A tool's output as lines: decoded as UTF-8 with each invalid sequence replaced, split at line
// feeds with a carriage return before one dropped; a last line without a line feed still counts.
std::vector<std::string> output_lines(std::string_view output);

}  // namespace quelvarin
