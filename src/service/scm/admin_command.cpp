#include "service/scm/admin_command.h"

#include <filesystem>
#include <utility>
#include <vector>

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

std::expected<std::string, std::string> daemon_install_line(const DaemonInstall& install) {
  // A line feed or another control character inside a value could end the command early or
  // look different to the user than to the shell: such a path is never handed to root.
  for (std::string_view value : {install.bundle_dir, install.daemon_executable, install.tools_dir}) {
    if (has_control_character(value)) {
      return std::unexpected(std::string("管理员权限操作失败: 路径含有控制字符"));
    }
  }
  std::string daemon = shell_quote(install.daemon_executable);
  std::string uid = std::to_string(install.caller_uid);
  std::string copy;
  if (install.root_copy_present) {
    copy = fmt::format("{} install-tools {} {}", daemon, shell_quote(install.bundle_dir), uid);
  } else {
    // Each program is read with the caller's rights into a new file of root's, which replaces
    // root's copy only once both are whole.
    std::string dir(install.tools_dir);
    copy = fmt::format("mkdir -p {}", shell_quote(dir));
    std::vector<std::string> targets;
    for (auto [bundled, copied] : {std::pair{kBundleDaemonName, kDaemonProgramPath},
                                   std::pair{kBundleAppName, kServiceProgramPath}}) {
      std::string target = dir + "/" + std::filesystem::path(copied).filename().string();
      std::string staged = shell_quote(target + ".new");
      std::string source = std::string(install.bundle_dir) + "/" + std::string(bundled);
      copy += fmt::format(
          " && rm -f {0} && sudo -u '#{1}' /bin/cat {2} > {0} && chown root:wheel {0} && chmod "
          "755 {0}",
          staged, uid, shell_quote(source));
      targets.push_back(target);
    }
    for (const std::string& target : targets) {
      copy += fmt::format(" && mv -f {} {}", shell_quote(target + ".new"), shell_quote(target));
    }
  }
  std::string line = fmt::format("{} && {} install-daemon-job {} && launchctl bootstrap system {}",
                                 copy, daemon, uid, shell_quote(helper::kDaemonPlistPath));
  if (install.replace_existing) {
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
