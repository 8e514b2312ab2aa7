// Shell command lines that macOS runs as root after asking for an administrator password,
// through AppleScript's "do shell script ... with administrator privileges".
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quelvarin::scm {

inline constexpr std::string_view kDaemonLabel = "com.quelvarin.helper";
inline constexpr std::string_view kDaemonPlistPath =
    "/Library/LaunchDaemons/com.quelvarin.helper.plist";

// One word for /bin/sh: the value between single quotes, each single quote inside written as
// '\'' so that nothing in the value is ever read as shell syntax.
std::string shell_quote(std::string_view value);

// The body of an AppleScript string literal: backslashes doubled, then double quotes escaped.
std::string applescript_escape(std::string_view text);

// The whole script handed to osascript for one shell command line.
std::string admin_script(std::string_view command_line);

// The daemon installation line: copies the prepared property list into place, gives it to root
// and loads it; with `replace_existing` the old job is booted out first. Values holding control
// characters are refused (the text is the error to show).
std::expected<std::string, std::string> daemon_install_line(std::string_view temp_plist,
                                                            std::string_view daemon_executable,
                                                            bool replace_existing);
// The core approval line: the daemon executable, run as root, pins the core's resolved path and
// content digest as the one the service's job may run. Values holding control characters are
// refused (the text is the error to show).
std::expected<std::string, std::string> core_approval_line(std::string_view daemon_executable,
                                                           std::string_view service_name,
                                                           std::string_view core_path);

// The daemon removal line: boots its job out and deletes its property list.
std::string daemon_removal_line();

// Runs one shell command line as root through osascript; the error is the text to show.
std::expected<void, std::string> run_as_admin(const std::string& command_line);

}  // namespace quelvarin::scm
