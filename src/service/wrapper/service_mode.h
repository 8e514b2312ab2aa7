// The service mode: launchd runs the application with "service" and a service name; it completes
// the core's configuration, runs the core and supervises it until it ends or is told to stop.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelvarin::wrapper {

// The process exit status: 0 after supervision ended, 1 after an error (reported on standard
// error as "Service error: {}").
int run_service_mode(const std::string& service_name);

// Adds the API block when missing and then writes the configuration back in place; a text longer
// than `max_size` bytes is refused before anything is written.
std::expected<void, std::string> ensure_clash_api(nlohmann::json& config,
                                                  const std::filesystem::path& config_path,
                                                  std::size_t max_size);
// Patches the logging and writes the runtime copy, within `max_size` bytes; returns its path. A
// job run as root for a user (`for_job`) writes it in root's own runtime folder.
std::expected<std::string, std::string> make_runtime_config(nlohmann::json& config,
                                                            const std::string& service_name,
                                                            std::size_t max_size, bool for_job);

// Where startup.log goes for a configuration path.
std::filesystem::path startup_log_path(const std::string& config_path);

// The service mode's error when the core ended within its start check: the core's own words are
// in startup.log.
inline constexpr std::string_view kCoreEndedAtOnce = "sing-box 启动失败，请检查 startup.log";

}  // namespace quelvarin::wrapper
