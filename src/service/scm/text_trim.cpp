/*
 * Trims Unicode white space from both ends of UTF-8 text without copying, so the result is valid
 * only as long as the caller's buffer. Both passes decode one code point at a time; the backward
 * one first steps back to where the last sequence starts.
 */
#include "service/scm/text_trim.h"

#include <cstdint>

namespace quelvarin::scm {
namespace {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the code point starting at `i`, or reports an invalid or truncated sequence as a
// character that is never white space.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& length) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t lead = byte(i);
  std::size_t n = lead < 0x80           ? 1
                  : (lead >> 5) == 0x6  ? 2
                  : (lead >> 4) == 0xE  ? 3
                  : (lead >> 3) == 0x1E ? 4
                                        : 1;
  if (n == 1 || i + n > s.size()) {
    length = 1;
    // 0xFFFF0000 lies above U+10FFFF, so it matches no case in is_white_space.
    return lead < 0x80 ? lead : 0xFFFF0000u;
  }
  // Keeps the lead byte's payload bits: for E3 80 80, n is 3, the mask 0x0F leaves 3, and the loop
  // makes 0x3000.
  char32_t c = lead & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(i + k) & 0x3F);
  length = n;
  return c;
}

// The start of the UTF-8 sequence that ends right before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<std::uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 1;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = start_before(text, end);
    std::size_t length = 1;
    char32_t c = decode_at(text, start, length);
    // A sequence that does not end exactly at `end` has stray bytes behind it; trimming stops
    // there, or they would be cut off with the space.
    if (start + length != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quelvarin::scm
