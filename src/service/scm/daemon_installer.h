// Installation of a core service: its parameters, the privileged daemon (once, with
// administrator rights) and the service job that the daemon writes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::scm {

// Installs the daemon with administrator rights: root's copies of the bundle's programs, then
// its job, written by root's copy;
// `then_as_root`, when given, is one more shell command line run as root right after it, under
// the same password prompt, which shows `prompt`.
std::expected<void, std::string> install_daemon(
    const std::optional<std::string>& then_as_root = std::nullopt, std::string_view prompt = {});

// The core path as the administrator step takes it: absolute (a relative one is taken from the
// application's working folder), an existing executable regular file. The error is the sentence
// to show, before any password prompt.
std::expected<std::string, std::string> checked_core_path(std::string_view core_path);

// A path as the password prompt shows it: between “ and ”, with those two, backslashes, line
// and paragraph separators, control and format characters (bidirectional marks, zero-width
// characters) shown as escapes ("\\", "\u2028", "\x0a"), so that a folder's name can neither
// end the quotation nor read as the prompt's own words on a line of its own.
std::string prompt_path_text(std::string_view path);

// What the password prompt says: the service, the folder whose programs become root's copies
// when the daemon is installed, and the core it approves when one is due.
std::string admin_prompt(std::string_view service_name, std::optional<std::string_view> core,
                         std::optional<std::string_view> bundle = std::nullopt);
std::expected<void, std::string> install_service(std::string_view service_name,
                                                 const std::string& singbox_path,
                                                 const std::string& config_path,
                                                 const std::string& working_dir);
// The administrator step of an uninstall: removes the daemon's own job and property list, root's
// copies of the programs and the service's approval of its core.
std::expected<void, std::string> remove_daemon(std::string_view service_name);

}  // namespace quelvarin::scm
