#include "helper_log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

namespace quelvarin::helper {
namespace {

LogSink& sink() {
  static LogSink instance;
  return instance;
}

}  // namespace

void set_log_sink(LogSink new_sink) {
  sink() = std::move(new_sink);
}

void helper_log(std::string_view text) {
  std::string line = fmt::format("[helper] {}\n", text);
  if (sink()) {
    sink()(line);
    return;
  }
  // One write a line, so that lines of concurrent connections never interleave.
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string loggable_short(std::string_view text) {
  constexpr std::size_t kKept = 200;
  if (text.size() <= kKept) return loggable(text);
  // Cut on a character boundary, so the kept part stays valid text.
  std::size_t cut = kKept;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return fmt::format("{}…({} bytes)", loggable(text.substr(0, cut)), text.size());
}

namespace {

struct RefusalWindow {
  std::mutex mutex;
  std::chrono::steady_clock::time_point start;
  int logged = 0;
  long suppressed = 0;
};

RefusalWindow& refusal_window() {
  static RefusalWindow window;
  return window;
}

}  // namespace

void reset_refusal_log_limit() {
  RefusalWindow& window = refusal_window();
  std::lock_guard lock(window.mutex);
  window.logged = 0;
  window.suppressed = 0;
}

void helper_log_refusal(std::string_view text) {
  RefusalWindow& window = refusal_window();
  std::string line;
  {
    std::lock_guard lock(window.mutex);
    auto now = std::chrono::steady_clock::now();
    if (window.logged == 0 || now - window.start >= std::chrono::seconds(kRefusalWindowSeconds)) {
      window.start = now;
      window.logged = 0;
    }
    if (window.logged >= kRefusalBurst) {
      ++window.suppressed;
      return;
    }
    ++window.logged;
    line = std::string(text);
    if (window.suppressed > 0) {
      line += fmt::format("（此前略过 {} 条拒绝记录）", window.suppressed);
      window.suppressed = 0;
    }
  }
  helper_log(line);
}

std::string loggable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quelvarin::helper
