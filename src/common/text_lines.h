#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelvarin {

// A tool's output as lines: decoded as UTF-8 with each invalid sequence replaced, split at line
// feeds with a carriage return before one dropped; a last line without a line feed still counts.
std::vector<std::string> output_lines(std::string_view output);

}  // namespace quelvarin
