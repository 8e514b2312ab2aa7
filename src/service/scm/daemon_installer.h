// Installation of a core service: its parameters, the privileged daemon (once, with
// administrator rights) and the service job that the daemon writes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::scm {

// The daemon's own launchd property list, line for line as launchd reads it.
std::string daemon_job_plist(std::string_view daemon_executable, uid_t caller_uid);

// Installs the daemon with administrator rights; `then_as_root`, when given, is one more shell
// command line run as root right after it, under the same password prompt.
std::expected<void, std::string> install_daemon(
    const std::optional<std::string>& then_as_root = std::nullopt);
std::expected<void, std::string> install_service(std::string_view service_name,
                                                 const std::string& singbox_path,
                                                 const std::string& config_path,
                                                 const std::string& working_dir);
// The administrator step of an uninstall: removes the daemon's own job and property list.
std::expected<void, std::string> remove_daemon();

}  // namespace quelvarin::scm
