#pragma once

#include <string_view>

namespace quelvarin::scm {

// Trims ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return) and
// the Unicode white space characters at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace quelvarin::scm
