/*
 * Passes each text through one shared limiter, which may drop it, then hands the finished line to
 * the installed sink or, with none, to standard error. Sink and limiter are function-local
 * statics, so they are built at first use.
 */
#include "helper_log.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/bounded_log.h"

namespace quelvarin::helper {
namespace {

LogSink& sink() {
  static LogSink instance;
  return instance;
}

LogLimiter& limiter() {
  static LogLimiter instance;
  return instance;
}

}  // namespace

void set_log_sink(LogSink new_sink) {
  sink() = std::move(new_sink);
  limiter().reset();
}

void reset_refusal_log_limit() {
  limiter().reset();
}

void helper_log(std::string_view text) {
  auto admitted = limiter().admit(text);
  if (!admitted) return;
  std::string line = fmt::format("[helper] {}\n", *admitted);
  if (sink()) {
    sink()(line);
    return;
  }
  // One write a line, so that lines of concurrent connections never interleave.
  std::string_view rest = line;
  // A short write leaves a remainder, which the next pass sends.
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // On a failed write the rest of the line is dropped, and the caller is not told.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void helper_log_refusal(std::string_view text) {
  helper_log(text);
}

std::string loggable_short(std::string_view text) {
  return bounded_log_text(text, 200);
}

std::string loggable(std::string_view text) {
  return escape_log_text(text);
}

}  // namespace quelvarin::helper
