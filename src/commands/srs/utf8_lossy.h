// Text from rule-set bytes: invalid UTF-8 becomes U+FFFD, one for each maximal invalid run, the
// way the core's own tools print such text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace quelvarin::srs {

std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

// Each byte taken as the code point of the same value (U+0000 to U+00FF), written as UTF-8.
void append_latin1(std::string& out, std::uint8_t byte);

bool is_valid_utf8(std::string_view bytes);

}  // namespace quelvarin::srs
