// JSON from outside (configurations, parameter files) read and written within fixed bounds: the
// nesting depth is capped where the text is parsed, and the indented form written back cannot
// grow beyond a small multiple of the text it came from.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelvarin {

// Real configurations nest a dozen levels at most; the rule sets' logical rules stop at 64 too.
inline constexpr int kMaxJsonDepth = 64;

// Where `text` stops being one JSON value and nothing else although the reader would take it: the
// reader skips a leading byte-order mark and stops at a NUL byte as at the end of its input.
struct JsonTextFlaw {
  enum class Kind { kByteOrderMark, kNulByte };
  Kind kind;
  std::size_t offset;  // of the mark (0) or of the first NUL byte
};
std::optional<JsonTextFlaw> json_text_flaw(std::string_view text);

// Parses `text` as strict JSON (no comments). A leading byte-order mark or a NUL byte anywhere is
// refused first, in the reader's "parse error at line L, column C: ..." form. A value nested
// deeper than `max_depth` arrays and objects is refused with "nesting too deep: more than N
// levels" as soon as it is met; other failures give the JSON reader's message without its
// "[json.exception...] " prefix.
std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      int max_depth = kMaxJsonDepth);

// The most that `format_json` may write for a value read from `input_size` bytes: indenting a
// dense text can multiply it, so the growth is capped at a fixed factor plus a small allowance
// (for what the program adds itself).
std::size_t formatted_size_limit(std::size_t input_size);

// Indented by two spaces, object members in the value's own order (sorted by name for
// `nlohmann::json`), no line end after the last brace: exactly `dump(2)`, with invalid UTF-8 in
// strings replaced. The work is linear in the output; a value nested deeper than kMaxJsonDepth or
// an output beyond `max_size` bytes is refused with a text saying so.
std::expected<std::string, std::string> format_json(const nlohmann::json& value,
                                                    std::size_t max_size);

}  // namespace quelvarin
