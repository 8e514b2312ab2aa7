/*
 * Appends a byte's code point as UTF-8, in one byte or two.
 */
#include "commands/srs/latin1.h"

namespace quelvarin::srs {

void append_latin1(std::string& out, std::uint8_t byte) {
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    // 0xE9 gives 0xC3, then 0xA9.
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

}  // namespace quelvarin::srs
