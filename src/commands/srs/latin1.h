// Key bytes of a domain set are printed as the code points of the same value.
#pragma once

#include <cstdint>
#include <string>

namespace quelvarin::srs {

// The byte taken as the code point of the same value (U+0000 to U+00FF), written as UTF-8.
void append_latin1(std::string& out, std::uint8_t byte);

}  // namespace quelvarin::srs
