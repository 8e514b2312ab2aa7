#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/whitespace.h"

namespace quelvarin::helper {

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
