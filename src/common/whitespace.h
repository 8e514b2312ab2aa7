#pragma once

#include <string_view>

namespace quelvarin {

// The text without white space at both ends: every Unicode White_Space character counts (ASCII
// blanks and line breaks, NEL, no-break space, the typographic spaces, the ideographic space).
// Bytes that are not valid UTF-8 are never white space, so a broken sequence ends the trim.
std::string_view trim_whitespace(std::string_view text);

// The text without ASCII blanks (space, tab, line feed, vertical tab, form feed, carriage return)
// at both ends; other bytes are left alone.
std::string_view trim_ascii(std::string_view text);

}  // namespace quelvarin
