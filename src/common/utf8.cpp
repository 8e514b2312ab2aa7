#include "common/utf8.h"

namespace quelvarin {
namespace {

// Length of the valid sequence at `i`, or 0 with `invalid_len` set to the maximal subpart that
// a decoder must replace (at least 1), or to 0 when the input ends inside a valid prefix.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& invalid_len) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    invalid_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      invalid_len = 0;  // truncated at the end
      return 0;
    }
    unsigned char b = byte(i + k);
    unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) {
      invalid_len = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::optional<Utf8Error> find_utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid_len = 0;
    std::size_t n = valid_sequence(bytes, i, invalid_len);
    if (n == 0) {
      Utf8Error error{i, std::nullopt};
      if (invalid_len > 0) error.error_len = invalid_len;
      return error;
    }
    i += n;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t invalid_len = 0;
    std::size_t n = valid_sequence(bytes, i, invalid_len);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // A truncated sequence at the end is one maximal subpart: the rest of the input.
      i += invalid_len > 0 ? invalid_len : bytes.size() - i;
    }
  }
  return out;
}

}  // namespace quelvarin
