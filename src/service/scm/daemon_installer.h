// Installation of a core service: its parameters, the privileged daemon (once, with
// administrator rights) and the service job that the daemon writes.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace quelvarin::scm {

// The daemon's own launchd property list, line for line as launchd reads it.
std::string daemon_job_plist(std::string_view daemon_executable, uid_t caller_uid);

std::expected<void, std::string> install_daemon();
std::expected<void, std::string> install_service(std::string_view service_name,
                                                 const std::string& singbox_path,
                                                 const std::string& config_path,
                                                 const std::string& working_dir);
// The administrator step of an uninstall: removes the daemon's own job and property list.
std::expected<void, std::string> remove_daemon();

}  // namespace quelvarin::scm
