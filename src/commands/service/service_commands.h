// The native commands that watch and drive a core service through the privileged daemon, with
// their fallbacks for the moments when the daemon does not answer.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/helper_protocol.h"

namespace quelvarin::service {

// The status type of the wire contract: the daemon's reply reads into it
// (helper::status_from_reply), and the page gets it as helper::to_json writes it.
using helper::ServiceStatus;

std::expected<ServiceStatus, std::string> query_service_status(std::string_view service_name);
std::expected<void, std::string> start_service(std::string_view service_name);
std::expected<void, std::string> restart_service(std::string_view service_name);
std::expected<void, std::string> stop_service(std::string_view service_name);
std::expected<std::string, std::string> read_service_error_log(std::string_view service_name);
bool ping_helper_task();
std::expected<void, std::string> uninstall_service(std::string_view service_name);
std::expected<void, std::string> install_service_command(std::string_view service_name,
                                                         const std::string& singbox_path,
                                                         const std::string& config_path,
                                                         const std::string& working_dir);

}  // namespace quelvarin::service
