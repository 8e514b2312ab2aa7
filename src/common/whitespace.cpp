/*
 * Trims text at both ends without copying: a result that is not empty is a view into the caller's
 * buffer and must not outlive it. The Unicode trim asks one helper about the character at the
 * front, then at the back, until it meets something else; the ASCII trim searches for the
 * outermost bytes outside a fixed set.
 */
#include "common/whitespace.h"

#include <cstdint>

namespace quelvarin {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Length of the white-space character starting at `i`, 0 when there is none.
std::size_t white_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (b(i) < 0x80) return is_white_space(b(i)) ? 1 : 0;
  auto continuation = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // With lead byte C2 the code point equals the second byte (C2 A0 is U+00A0), so that byte is
  // tested undecoded.
  if (b(i) == 0xC2 && continuation(i + 1)) return is_white_space(b(i + 1)) ? 2 : 0;
  // These three leads cover U+1000 to U+3FFF, which holds every listed character above U+00A0.
  if ((b(i) == 0xE1 || b(i) == 0xE2 || b(i) == 0xE3) && continuation(i + 1) &&
      continuation(i + 2)) {
    std::uint32_t c = ((b(i) & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    return is_white_space(c) ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_whitespace(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = white_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t n = white_at(text, start);
    // The character must reach the very end: in a space followed by a stray 0x80, the step back
    // lands on the space, whose length 1 leaves the stray byte uncovered, so nothing is cut.
    if (n == 0 || start + n != text.size()) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

}  // namespace quelvarin
