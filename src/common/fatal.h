#pragma once

#include <string_view>

namespace quelvarin {

// A start-up step that must not fail: writes the text to standard error and ends the process
// abnormally, cleaning nothing up.
[[noreturn]] void fatal_stop(std::string_view text);

// As fatal_stop, but ends with the given exit status.
[[noreturn]] void fatal_exit(std::string_view text, int status);

}  // namespace quelvarin
