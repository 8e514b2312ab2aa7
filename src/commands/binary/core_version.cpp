/*
 * Runs the core with its version arguments and reduces what it prints on stdout to a single line.
 * Launch failures carry the system's reason, while an unsuccessful exit gives a fixed text.
 */
#include "commands/binary/core_version.h"

#include <cerrno>

#include <fmt/format.h>

#include "common/core_interface.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/utf8.h"

namespace quelvarin::binary {

std::string first_version_line(std::string_view output) {
  if (output.empty()) return "unknown";
  std::string text = utf8_lossy(output);
  std::size_t end = text.find('\n');
  if (end == std::string::npos) return text;
  // "1.2\r\n" has end 4, moved back to 3. For a leading "\n" end is 0, and the guard avoids
  // reading before the text.
  if (end > 0 && text[end - 1] == '\r') --end;
  return text.substr(0, end);
}

std::expected<std::string, std::string> get_singbox_version(const std::string& singbox_path) {
  // A NUL would cut the program path short at exec.
  if (singbox_path.find('\0') != std::string::npos) {
    return std::unexpected(
        fmt::format("Failed to run sing-box version: {}", os_error_text(EINVAL)));
  }
  Command command{singbox_path, core::version_args()};
  command.stdin_mode = Stdio::kInherit;
  auto output = run_process(std::move(command));
  if (!output) {
    return std::unexpected(
        fmt::format("Failed to run sing-box version: {}", output.error().message));
  }
  if (!output->status.success()) return std::unexpected("Failed to get version");
  return first_version_line(output->stdout_data);
}

}  // namespace quelvarin::binary
