#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quelvarin {

// Where strict UTF-8 decoding fails: the offset of the first invalid sequence and its length in
// bytes (none when the input ends inside a sequence that could still be completed).
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

// Strict validation: no overlong forms, no surrogates, nothing above U+10FFFF.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);
inline bool is_valid_utf8(std::string_view bytes) {
  return !find_utf8_error(bytes);
}

// Lossy decoding: each maximal invalid subpart becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace quelvarin
