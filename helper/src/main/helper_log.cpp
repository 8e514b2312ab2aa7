#include "helper_log.h"

#include <unistd.h>

#include <cerrno>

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
