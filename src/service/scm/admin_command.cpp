#include "service/scm/admin_command.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/core_approval.h"
#include "common/helper_protocol.h"
#include "common/privileged_tools.h"
#include "common/process.h"
#include "common/read_file.h"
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

namespace {

// Whether `path` is absolute and free of "." and ".." parts: the folders above it are then
// exactly the ones the line checks.
bool plain_absolute(std::string_view path) {
  std::filesystem::path value{std::string(path)};
  if (!value.is_absolute()) return false;
  for (const auto& part : value.relative_path()) {
    if (part == "." || part == ".." || part.empty()) return false;
  }
  return true;
}

// The first installation's copying, in /bin/sh as root: root's own copy of the daemon does not
// exist yet, so system tools do what install-tools does on an update. Nothing in it writes,
// changes or runs anything through a name that someone else than root could change:
// - every folder above the tools folder must be root's, no link, writable by nobody else; the
//   tools folder itself is made, or, when it is there but not yet root's alone (an earlier
//   program made it the user's), taken over (chown, chmod 755) before anything is written in it.
//   Its entry cannot change meanwhile: its parent is root's alone;
// - each program is read with the caller's rights (sudo -u), after a check in that reading
//   process that it is a regular file with one link, of at most kMaxCoreFileSize bytes, not a
//   link itself; root's side takes at most one byte more than that through a pipe of its own
//   (a FIFO in the tools folder), within kCopySeconds, or stops both sides, and refuses a longer
//   copy;
// - the copies are staged under fresh names (mktemp, which creates exclusively), and both are
//   whole before either replaces root's copy; a link at a copy's name is removed, not followed;
// - whatever fails, the staged files are removed (the trap on EXIT).
constexpr int kCopySeconds = 30;

std::string first_copy_script(const DaemonInstall& install) {
  const std::string dir(install.tools_dir);
  const std::string max = std::to_string(kMaxCoreFileSize);
  const std::string max_plus_one = std::to_string(kMaxCoreFileSize + 1);
  auto failed = [&](std::string_view what, std::string_view why) {
    return shell_quote(fmt::format("无法安装特权程序 {}: {}", what, why));
  };
  // Run as the caller: refuses what install-tools refuses, then hands over at most one byte more
  // than the limit. $1 is the program.
  const std::string reader = fmt::format(
      "[ -n \"$(/usr/bin/find \"$1\" -prune -type f -links 1 ! -size +{0}c)\" ] || {{ printf "
      "'%s\\n' \"无法安装特权程序 $1: not a regular file with one link of at most {1}\" >&2; "
      "exit 1; }}; exec /usr/bin/head -c {2} -- \"$1\"",
      max, byte_size_text(kMaxCoreFileSize), max_plus_one);

  std::string s = "umask 077; p=; e=; t1=; t2=; ";
  s += "trap 'rm -f ${p:+\"$p\"} ${e:+\"$e\"} ${t1:+\"$t1\"} ${t2:+\"$t2\"}' EXIT; ";
  s += "fail() { printf '%s\\n' \"$1\" >&2; exit 1; }; ";
  s += "root_only() { [ -d \"$1\" ] && [ ! -L \"$1\" ] && [ -n \"$(find \"$1\" -prune -user 0 ! "
       "-perm -020 ! -perm -002)\" ]; }; ";
  s += fmt::format("d={}; r={}; ", shell_quote(dir), shell_quote(reader));
  // The folders above the tools folder, from "/" down.
  std::vector<std::string> parents;
  for (std::filesystem::path up = std::filesystem::path(dir).parent_path();;
       up = up.parent_path()) {
    parents.push_back(up.string());
    if (up == up.root_path()) break;
  }
  std::ranges::reverse(parents);
  for (const std::string& parent : parents) {
    s += fmt::format("root_only {} || fail {}; ", shell_quote(parent),
                     failed(parent, "a folder only root can change is needed here"));
  }
  s += "[ -e \"$d\" ] || [ -L \"$d\" ] || mkdir -m 755 \"$d\" || exit 1; ";
  s += fmt::format("[ -d \"$d\" ] && [ ! -L \"$d\" ] || fail {}; ",
                   failed(dir, "not a folder, or a link"));
  s += fmt::format(
      "root_only \"$d\" || {{ chown root:wheel \"$d\" && chmod 755 \"$d\" && root_only \"$d\"; }} "
      "|| fail {}; ",
      failed(dir, "could not be made a folder only root can change"));
  // copy PROGRAM STAGED: PROGRAM read with the caller's rights into the staged file.
  // The reading side's error text goes to a file of root's, never to the line's own output: a
  // process of the caller's that outlives the copy holds nothing the line waits for.
  s += fmt::format(
      "copy() {{ p=$(mktemp -u \"$d/.fifo.XXXXXX\") && mkfifo -m 600 \"$p\" && e=$(mktemp "
      "\"$d/.errors.XXXXXX\") || exit 1; "
      "sudo -u '#{0}' /bin/sh -c \"$r\" sh \"$1\" > \"$p\" 2> \"$e\" & a=$!; "
      "head -c {1} < \"$p\" > \"$2\" & h=$!; "
      "( trap 'kill $s 2>/dev/null; exit 0' TERM; sleep {2} & s=$!; wait $s; kill -KILL $a $h ) "
      ">/dev/null 2>&1 & w=$!; "
      "wait $a; ra=$?; wait $h; rh=$?; kill $w 2>/dev/null; wait $w; head -c 4096 \"$e\" >&2; "
      "rm -f \"$p\" \"$e\"; p=; e=; "
      "[ $ra = 0 ] && [ $rh = 0 ] || {{ [ $ra != 137 ] && [ $rh != 137 ] || fail "
      "\"无法安装特权程序 "
      "$1: not read within {2} s\"; exit 1; }}; "
      "[ -z \"$(find \"$2\" -prune -size +{3}c)\" ] || fail \"无法安装特权程序 $1: file larger "
      "than {4}\"; }}; ",
      install.caller_uid, max_plus_one, kCopySeconds, max, byte_size_text(kMaxCoreFileSize));
  std::vector<std::string> targets;
  int index = 1;
  for (auto [bundled, copied] : {std::pair{kBundleDaemonName, kDaemonProgramPath},
                                 std::pair{kBundleAppName, kServiceProgramPath}}) {
    std::string name = std::filesystem::path(copied).filename().string();
    std::string source = std::string(install.bundle_dir) + "/" + std::string(bundled);
    s += fmt::format("t{0}=$(mktemp \"$d/.{1}.XXXXXX\") || exit 1; copy {2} \"$t{0}\"; ", index,
                     name, shell_quote(source));
    targets.push_back(dir + "/" + name);
    ++index;
  }
  s += "chown root:wheel \"$t1\" \"$t2\" && chmod 755 \"$t1\" \"$t2\" || exit 1; ";
  index = 1;
  for (const std::string& target : targets) {
    std::string quoted = shell_quote(target);
    s += fmt::format(
        "[ ! -L {0} ] || rm -f {0} || exit 1; [ ! -d {0} ] || fail {1}; mv -f \"$t{2}\" {0} || "
        "exit 1; ",
        quoted, failed(target, "a folder is in the way"), index);
    ++index;
  }
  return "( " + s + ")";
}

}  // namespace

std::expected<std::string, std::string> daemon_install_line(const DaemonInstall& install) {
  // A line feed or another control character inside a value could end the command early or
  // look different to the user than to the shell: such a path is never handed to root.
  for (std::string_view value : {install.bundle_dir, install.daemon_executable, install.tools_dir}) {
    if (has_control_character(value)) {
      return std::unexpected(std::string("管理员权限操作失败: 路径含有控制字符"));
    }
  }
  if (!plain_absolute(install.bundle_dir) || !plain_absolute(install.tools_dir)) {
    return std::unexpected(std::string("管理员权限操作失败: 路径不是绝对路径"));
  }
  std::string daemon = shell_quote(install.daemon_executable);
  std::string uid = std::to_string(install.caller_uid);
  std::string copy;
  if (install.root_copy_present) {
    copy = fmt::format("{} install-tools {} {}", daemon, shell_quote(install.bundle_dir), uid);
  } else {
    copy = first_copy_script(install);
  }
  // A loaded daemon is booted out only once the new copies and its job are in place: when they
  // cannot be made, the old daemon keeps running.
  std::string load =
      fmt::format("launchctl bootstrap system {}", shell_quote(helper::kDaemonPlistPath));
  if (install.replace_existing) {
    load = fmt::format("{{ launchctl bootout system/{} 2>/dev/null; {}; }}", helper::kDaemonLabel,
                       load);
  }
  return fmt::format("{} && {} install-daemon-job {} && {}", copy, daemon, uid, load);
}

std::string daemon_removal_line(std::string_view service_name) {
  // The service's approval of its core goes too: a later installation approves its core anew.
  return fmt::format("launchctl bootout system/{} 2>/dev/null; rm -f {} {} {} {}",
                     helper::kDaemonLabel, shell_quote(helper::kDaemonPlistPath),
                     shell_quote(kDaemonProgramPath), shell_quote(kServiceProgramPath),
                     shell_quote(core_approval_path(service_name)));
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
