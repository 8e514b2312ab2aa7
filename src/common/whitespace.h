#pragma once

#include <string_view>

namespace quelvarin {

// The text without white space at both ends: every Unicode White_Space character counts (ASCII
// blanks and line breaks, NEL, no-break space, the typographic spaces, the ideographic space).
std::string_view trim_whitespace(std::string_view text);

}  // namespace quelvarin
