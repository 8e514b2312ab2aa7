#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quelvarin::helper {

inline bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

inline std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// An unsigned 32-bit decimal number with one optional leading plus sign, nothing else.
inline bool parse_u32(std::string_view text, std::uint32_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xffffffffULL) return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace quelvarin::helper
