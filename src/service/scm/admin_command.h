// Shell command lines that macOS runs as root after asking for an administrator password,
// through AppleScript's "do shell script ... with administrator privileges".
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/privileged_tools.h"

namespace quelvarin::scm {

// One word for /bin/sh: the value between single quotes, each single quote inside written as
// '\'' so that nothing in the value is ever read as shell syntax.
std::string shell_quote(std::string_view value);

// The body of an AppleScript string literal: backslashes doubled, then double quotes escaped.
std::string applescript_escape(std::string_view text);

// The whole script handed to osascript for one shell command line; the password prompt shows
// `prompt` (what is being approved) when given.
std::string admin_script(std::string_view command_line, std::string_view prompt = {});

// What the daemon installation line installs, and from where.
struct DaemonInstall {
  // The folder of the bundle's programs, whose copies become root's.
  std::string_view bundle_dir;
  uid_t caller_uid = 0;
  // Root's copy of the daemon (kDaemonProgramPath), and whether there is one that only root can
  // change: it then makes the new copies itself.
  std::string_view daemon_executable = kDaemonProgramPath;
  bool root_copy_present = false;
  // The folder of root's copies (kPrivilegedToolsDir).
  std::string_view tools_dir = kPrivilegedToolsDir;
  // The daemon's job is loaded already: it is booted out first.
  bool replace_existing = false;
};

// The daemon installation line. No program of the bundle runs in it: root's existing copy of the
// daemon copies the bundle's programs (install-tools, reading them with the caller's rights),
// or, on a first installation, system tools do under the same rules, in a tools folder made
// root's alone first, the caller's rights reading each program (sudo -u '#UID'), bounded in size
// and time; then root's copy writes the daemon's property list itself (install-daemon-job) and
// launchctl loads it, booting the loaded daemon out only then. Values holding control characters,
// and folders that are not absolute, are refused (the text is the error to show).
std::expected<std::string, std::string> daemon_install_line(const DaemonInstall& install);
// The core approval line: the daemon executable, run as root, pins the core's resolved path and
// content digest as the one the service's job may run. Values holding control characters are
// refused (the text is the error to show).
std::expected<std::string, std::string> core_approval_line(std::string_view daemon_executable,
                                                           std::string_view service_name,
                                                           std::string_view core_path);

// The daemon removal line: boots its job out and deletes its property list, root's copies of
// the programs and the service's approval of its core. The service name must be one the daemon
// takes.
std::string daemon_removal_line(std::string_view service_name);

// Runs one shell command line as root through osascript, the prompt saying what it is for; the
// error is the text to show.
std::expected<void, std::string> run_as_admin(const std::string& command_line,
                                              std::string_view prompt = {});

}  // namespace quelvarin::scm
