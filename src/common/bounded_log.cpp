#include "common/bounded_log.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.h"

namespace quelvarin {
namespace {

constexpr std::size_t kMaxKindBytes = 48;

bool continuation(unsigned char byte) {
  return (byte & 0xc0) == 0x80;
}

// The C1 control characters, Unicode's line and paragraph separators (U+2028, U+2029: many
// readers break a line at them) and its format characters (general category Cf: bidirectional
// overrides and isolates, zero-width characters, tags), which a reader never sees as such: one
// could start a line of its own or make a line read as another, as a line break could.
constexpr std::pair<char32_t, char32_t> kHiddenCharacters[] = {
    {0x80, 0x9f},       {0xad, 0xad},       {0x600, 0x605},     {0x61c, 0x61c},
    {0x6dd, 0x6dd},     {0x70f, 0x70f},     {0x890, 0x891},     {0x8e2, 0x8e2},
    {0x180e, 0x180e},   {0x200b, 0x200f},   {0x2028, 0x2029},   {0x202a, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},
    {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3},
    {0x1d173, 0x1d17a}, {0xe0001, 0xe0001}, {0xe0020, 0xe007f},
};

bool hidden(char32_t code) {
  return std::ranges::any_of(kHiddenCharacters,
                             [code](const auto& range) { return range.first <= code && code <= range.second; });
}

// The code point of one whole, valid UTF-8 sequence of two to four bytes.
char32_t code_point(std::string_view sequence) {
  auto lead = static_cast<unsigned char>(sequence[0]);
  char32_t code = lead & (0x7f >> sequence.size());
  for (char byte : sequence.substr(1)) code = (code << 6) | (static_cast<unsigned char>(byte) & 0x3f);
  return code;
}

std::string escaped_character(char32_t code) {
  if (code > 0xffff) return fmt::format("\\U{:08x}", static_cast<std::uint32_t>(code));
  return fmt::format("\\u{:04x}", static_cast<std::uint32_t>(code));
}

// Appends the text to `out`, one character or one escaped byte at a time, while `out` stays
// within `max_out` bytes; returns how many bytes of the text were taken.
std::size_t append_escaped(std::string_view text, std::size_t max_out, std::string& out) {
  std::size_t taken = 0;
  while (taken < text.size()) {
    auto lead = static_cast<unsigned char>(text[taken]);
    std::size_t length = lead < 0x80    ? 1
                         : lead >= 0xf0 ? 4
                         : lead >= 0xe0 ? 3
                         : lead >= 0xc0 ? 2
                                        : 0;
    bool whole =
        length > 1 && taken + length <= text.size() && !find_utf8_error(text.substr(taken, length));
    std::string unit;
    if (whole) {
      std::string_view sequence = text.substr(taken, length);
      char32_t code = code_point(sequence);
      unit = hidden(code) ? escaped_character(code) : std::string(sequence);
    } else if (lead < 0x20 || lead == 0x7f || lead >= 0x80) {
      unit = fmt::format("\\x{:02x}", lead);
      length = 1;
    } else {
      unit = std::string(1, static_cast<char>(lead));
      length = 1;
    }
    if (out.size() + unit.size() > max_out) break;
    out += unit;
    taken += length;
  }
  return taken;
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  (void)append_escaped(text, static_cast<std::size_t>(-1), out);
  return out;
}

std::string bounded_log_text(std::string_view text, std::size_t max_text) {
  std::string out;
  if (append_escaped(text, max_text, out) == text.size()) return out;
  return fmt::format("{}…({} bytes)", out, text.size());
}

std::string_view log_line_kind(std::string_view text) {
  std::size_t end = std::min(text.size(), kMaxKindBytes);
  for (std::string_view mark :
       {std::string_view(":"), std::string_view("："), std::string_view("，")}) {
    end = std::min(end, text.find(mark));
  }
  // Never half a character: a cut inside one moves back to its start.
  while (end > 0 && end < text.size() && continuation(static_cast<unsigned char>(text[end]))) --end;
  return text.substr(0, end);
}

std::optional<std::string> LogLimiter::admit(std::string_view text,
                                             std::chrono::steady_clock::time_point now) {
  std::string_view kind = log_line_kind(text);
  long skipped = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(kind);
    if (found == windows_.end()) {
      std::string key = windows_.size() + 1 < limits_.max_kinds ? std::string(kind) : std::string();
      found = windows_.try_emplace(std::move(key)).first;
    }
    Window& window = found->second;
    if (window.written == 0 || now - window.start >= limits_.window) {
      window.start = now;
      window.written = 0;
    }
    if (window.written >= limits_.burst) {
      ++window.skipped;
      return std::nullopt;
    }
    ++window.written;
    skipped = window.skipped;
    window.skipped = 0;
  }
  std::string line = bounded_log_text(text, limits_.max_text);
  if (skipped > 0) line += fmt::format("（此前略过 {} 条同类记录）", skipped);
  return line;
}

void LogLimiter::reset() {
  std::lock_guard lock(mutex_);
  windows_.clear();
}

}  // namespace quelvarin
