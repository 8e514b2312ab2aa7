/*
 * Reads one pipe until its end, cuts the bytes into lines and hands each to a log that is dropped
 * once its time window has passed, while the reading goes on.
 */
#include "service/wrapper/core_output_pump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quelvarin::wrapper {

UniqueFd open_startup_log(const std::filesystem::path& startup_log) {
  // O_NONBLOCK keeps the open from waiting for a reader if the name belongs to a named pipe.
  return UniqueFd{open(startup_log.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)};
}

void pump_core_output(UniqueFd pipe, std::filesystem::path startup_log,
                      std::chrono::steady_clock::time_point started) {
  pump_core_output(std::move(pipe), open_startup_log(startup_log), started);
}

void pump_core_output(UniqueFd pipe, UniqueFd log, std::chrono::steady_clock::time_point started) {
  auto handle_line = [&](const std::string& line) {
    if (!log) return;
    // The age is tested only when a line arrives; no timer closes the log.
    if (std::chrono::steady_clock::now() - started >= kStartupLogWindow) {
      log.reset();
      return;
    }
    // One write per line, so lines of both streams interleave whole.
    (void)!write(log.get(), line.data(), line.size());
  };

  std::string pending;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(pipe.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      handle_line(pending.substr(start, end + 1 - start));
    }
    // Keeps the unfinished tail for the next read: from "ab\ncd" the line "ab\n" is handled and
    // "cd" stays.
    pending.erase(0, start);
  }
  if (!pending.empty()) handle_line(pending);
}

}  // namespace quelvarin::wrapper
