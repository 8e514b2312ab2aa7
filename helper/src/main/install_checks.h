// What an install request must satisfy before root writes a job that launchd runs as root.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::helper {

// A path field that reaches a property list or a root file access: no control character
// (NUL included) and absolute. Returns the refusal text, none when acceptable.
std::optional<std::string> path_field_refusal(std::string_view field, std::string_view value);

// The error log must be the file "singbox_last_error.log" (the service mode appends to it with
// the caller's rights).
std::optional<std::string> error_log_name_refusal(std::string_view error_log);

// ... in a folder that nobody but the caller and root can change: the folder is resolved, and
// each folder on the resolved path belongs to the caller or root and is writable by nobody else
// (a root-owned sticky folder such as /tmp may stand above it, never hold it), and the folder
// holding it is the caller's own. Returns the resolved log path to write into the job.
std::expected<std::string, std::string> resolved_error_log(std::string_view error_log,
                                                           uid_t caller_uid);

// The requested executable resolved to a real path, when it is the one program a job may run
// (root's copy of the application).
std::optional<std::filesystem::path> accepted_app_executable(
    std::string_view exe_path, const std::optional<std::filesystem::path>& bundled);

}  // namespace quelvarin::helper
