// Shell command lines that macOS runs as root after asking for an administrator password,
// through AppleScript's "do shell script ... with administrator privileges".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quelvarin::scm {

// One word for /bin/sh: the value between single quotes, each single quote inside written as
// '\'' so that nothing in the value is ever read as shell syntax.
std::string shell_quote(std::string_view value);

// The body of an AppleScript string literal: backslashes doubled, then double quotes escaped.
std::string applescript_escape(std::string_view text);

// The whole script handed to osascript for one shell command line; the password prompt shows
// `prompt` (what is being approved) when given.
std::string admin_script(std::string_view command_line, std::string_view prompt = {});

// The daemon installation line: the bundle's daemon makes root's own copies of the daemon and
// the application (install-tools), then the prepared property list (naming root's copy) is
// copied into place, given to root and loaded; with `replace_existing` the old job is booted out
// first. Values holding control characters are refused (the text is the error to show).
std::expected<std::string, std::string> daemon_install_line(std::string_view temp_plist,
                                                            std::string_view bundle_daemon,
                                                            std::string_view bundle_dir,
                                                            bool replace_existing);
// The core approval line: the daemon executable, run as root, pins the core's resolved path and
// content digest as the one the service's job may run. Values holding control characters are
// refused (the text is the error to show).
std::expected<std::string, std::string> core_approval_line(std::string_view daemon_executable,
                                                           std::string_view service_name,
                                                           std::string_view core_path);

// The daemon removal line: boots its job out and deletes its property list and root's copies of
// the programs.
std::string daemon_removal_line();

// Runs one shell command line as root through osascript, the prompt saying what it is for; the
// error is the text to show.
std::expected<void, std::string> run_as_admin(const std::string& command_line,
                                              std::string_view prompt = {});

}  // namespace quelvarin::scm
