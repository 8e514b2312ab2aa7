#include "service/scm/admin_command.h"

#include <fmt/format.h>

#include "common/helper_protocol.h"
#include "common/privileged_tools.h"
#include "common/process.h"
#include "common/utf8.h"
#include "common/whitespace.h"

namespace quelvarin::scm {
namespace {

bool has_control_character(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string shell_quote(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string applescript_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::expected<std::string, std::string> core_approval_line(std::string_view daemon_executable,
                                                           std::string_view service_name,
                                                           std::string_view core_path) {
  for (std::string_view value : {daemon_executable, service_name, core_path}) {
    if (has_control_character(value)) {
      return std::unexpected(std::string("管理员权限操作失败: 路径含有控制字符"));
    }
  }
  return fmt::format("{} approve-core {} {}", shell_quote(daemon_executable),
                     shell_quote(service_name), shell_quote(core_path));
}

std::string admin_script(std::string_view command_line, std::string_view prompt) {
  if (prompt.empty()) {
    return fmt::format("do shell script \"{}\" with administrator privileges",
                       applescript_escape(command_line));
  }
  return fmt::format("do shell script \"{}\" with prompt \"{}\" with administrator privileges",
                     applescript_escape(command_line), applescript_escape(prompt));
}

std::expected<std::string, std::string> daemon_install_line(std::string_view temp_plist,
                                                            std::string_view bundle_daemon,
                                                            std::string_view bundle_dir,
                                                            bool replace_existing) {
  // A line feed or another control character inside a value could end the command early or
  // look different to the user than to the shell: such a path is never handed to root.
  for (std::string_view value : {temp_plist, bundle_daemon, bundle_dir}) {
    if (has_control_character(value)) {
      return std::unexpected(std::string("管理员权限操作失败: 路径含有控制字符"));
    }
  }
  // The bundle's daemon, run once under the administrator's password, makes root's own copies
  // of the programs; the job then names only root's copy.
  std::string plist = shell_quote(helper::kDaemonPlistPath);
  std::string line = fmt::format(
      "{} install-tools {} && cp {} {} && chown root:wheel {} && chmod 644 {} && launchctl "
      "bootstrap system {}",
      shell_quote(bundle_daemon), shell_quote(bundle_dir), shell_quote(temp_plist), plist, plist,
      plist, plist);
  if (replace_existing) {
    line = fmt::format("launchctl bootout system/{} 2>/dev/null; {}", helper::kDaemonLabel, line);
  }
  return line;
}

std::string daemon_removal_line() {
  return fmt::format("launchctl bootout system/{} 2>/dev/null; rm -f {} {} {}", helper::kDaemonLabel,
                     shell_quote(helper::kDaemonPlistPath), shell_quote(kDaemonProgramPath),
                     shell_quote(kServiceProgramPath));
}

std::expected<void, std::string> run_as_admin(const std::string& command_line,
                                              std::string_view prompt) {
  Command command;
  command.program = "osascript";
  command.args = {"-e", admin_script(command_line, prompt)};
  auto output = run_process(std::move(command));
  if (!output)
    return std::unexpected(fmt::format("osascript 执行失败: {}", output.error().message));
  if (output->status.success()) return {};
  std::string message = std::string(trim_whitespace(utf8_lossy(output->stderr_data)));
  if (message.empty()) message = std::string(trim_whitespace(utf8_lossy(output->stdout_data)));
  return std::unexpected(fmt::format("管理员权限操作失败: {}", message));
}

}  // namespace quelvarin::scm
