/*
 * Turns byte strings into UTF-8 text and checks whether bytes are UTF-8 already. The conversion
 * and the check walk the input the same way: ASCII bytes pass at once, and any other byte goes to
 * one shared helper that reports either a sequence's width or how many bytes to give up on. The
 * conversion replaces those bytes and goes on, while the check stops at the first failure.
 */
#include "commands/srs/utf8_lossy.h"

namespace quelvarin::srs {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence at i, or 0 with `consumed` set to the size of the maximal
// invalid subpart that one U+FFFD replaces.
std::size_t valid_sequence(std::span<const std::uint8_t> s, std::size_t i, std::size_t& consumed) {
  const std::uint8_t b = s[i];
  std::size_t width = 0;
  // These bounds hold for the second byte alone and rule out overlong forms, surrogates and code
  // points above U+10FFFF: E0 80 fails because E0 needs at least A0 next.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    width = 2;
  } else if (b == 0xE0) {
    width = 3, lo = 0xA0;
  } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
    width = 3;
  } else if (b == 0xED) {
    width = 3, hi = 0x9F;
  } else if (b == 0xF0) {
    width = 4, lo = 0x90;
  } else if (b >= 0xF1 && b <= 0xF3) {
    width = 4;
  } else if (b == 0xF4) {
    width = 4, hi = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t k = 1; k < width; ++k) {
    const std::size_t j = i + k;
    const std::uint8_t first_lo = k == 1 ? lo : 0x80;
    const std::uint8_t first_hi = k == 1 ? hi : 0xBF;
    if (j >= s.size() || s[j] < first_lo || s[j] > first_hi) {
      // The byte that failed is not counted, since it may start a character itself: E2 82 41 gives
      // consumed = 2, one replacement, and the 41 survives as "A".
      consumed = k;
      return 0;
    }
  }
  return width;
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] < 0x80) {
      out.push_back(static_cast<char>(bytes[i++]));
      continue;
    }
    std::size_t consumed = 0;
    if (std::size_t width = valid_sequence(bytes, i, consumed)) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), width);
      i += width;
    } else {
      out.append(kReplacement);
      i += consumed;
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void append_latin1(std::string& out, std::uint8_t byte) {
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    // 0xE9 becomes C3 A9: the top two bits go into the lead byte, the low six into the second.
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  auto s = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t consumed = 0;
    std::size_t width = valid_sequence(s, i, consumed);
    if (width == 0) return false;
    i += width;
  }
  return true;
}

}  // namespace quelvarin::srs
