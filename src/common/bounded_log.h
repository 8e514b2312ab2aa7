// The one writer of every log line that a root program (the daemon, the service mode) writes
// into a file of root's. Whatever a request or a file holds, a line is one line of bounded
// length, and no kind of line can come faster than a fixed rate: a flood of one kind grows the
// log by a few hundred bytes a second at most.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin {

struct LogLimits {
  // Bytes of text a line keeps, before the cut marker and the prefix.
  std::size_t max_text = 400;
  // Lines of one kind in each window; the rest are counted, and the count rides on the next
  // line of that kind that gets through.
  int burst = 10;
  std::chrono::milliseconds window{10000};
  // Kinds tracked apart; any further kind shares one last allowance.
  std::size_t max_kinds = 64;
};

// Control characters (line breaks included) and bytes that are not UTF-8 shown as "\xNN", and
// the C1 controls, the line and paragraph separators (U+2028, U+2029) and Unicode format
// characters (bidirectional overrides, zero-width characters) as "\uNNNN" ("\UNNNNNNNN" above
// U+FFFF), so that a value can never start a forged line of its own or make one read as another.
std::string escape_log_text(std::string_view text);

// Escaped, then cut on a character boundary to `max_text` bytes with "…(N bytes)" after it,
// N being the length of the whole escaped text.
std::string bounded_log_text(std::string_view text, std::size_t max_text);

// The kind of a line: its text up to the first colon (ASCII or full-width) or comma, at most 48
// bytes. The programs' lines put their fixed wording first and the values after it.
std::string_view log_line_kind(std::string_view text);

class LogLimiter {
 public:
  explicit LogLimiter(LogLimits limits = {}) : limits_(limits) {}

  // The text to write for one line (bounded, escaped, with the count of lines of its kind
  // skipped before it), or none when its kind has used its share of the window.
  std::optional<std::string> admit(std::string_view text,
                                   std::chrono::steady_clock::time_point now);
  std::optional<std::string> admit(std::string_view text) {
    return admit(text, std::chrono::steady_clock::now());
  }
  void reset();

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    int written = 0;
    long skipped = 0;
  };
  LogLimits limits_;
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
};

}  // namespace quelvarin
