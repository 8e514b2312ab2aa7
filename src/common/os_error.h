#pragma once

#include <string>

namespace quelvarin {

// "<system description> (os error N)", the form every system error takes in user-visible texts.
std::string os_error_text(int error_number);

}  // namespace quelvarin
