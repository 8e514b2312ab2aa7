// Where a core service keeps its parameters ("params.json" in its own folder of the application
// data folder), the running configuration path sent with start and restart, and where the
// service's error log lies.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/helper_protocol.h"

namespace quelvarin::scm {

struct ServiceParams {
  std::string singbox_path;
  std::string config_path;
  std::string working_dir;
  bool operator==(const ServiceParams&) const = default;
};

// The service name becomes a folder name here, a word of the administrator prompt, and a launchd
// label in the daemon: the one rule of the wire contract, the daemon's own. The refusal is the
// text to show.
using helper::service_name_refusal;

// HOME (or "/tmp" when unset, empty or not valid text) joined with
// "Library/Application Support/quelvarin".
std::filesystem::path service_app_data_dir();
std::filesystem::path service_data_dir(std::string_view service_name);
std::filesystem::path service_params_path(std::string_view service_name);
std::string helper_running_config_path();

// The exact bytes of "params.json": compact JSON, keys sorted, no final line feed.
std::string format_service_params(const ServiceParams& params);
// Replaces the service's "params.json" atomically; the error is the system error text.
std::expected<void, std::string> write_service_params(std::string_view service_name,
                                                      const ServiceParams& params);
std::expected<ServiceParams, std::string> read_service_params(std::string_view service_name);
// The parsing half of read_service_params: a member that is missing or not text reads as "".
std::expected<ServiceParams, std::string> parse_service_params(std::string_view text);

// The path of "singbox_last_error.log" for the service. Never fails.
std::filesystem::path locate_error_log(std::string_view service_name);
// The search below a base folder: "log", then "logs" right in it, then the first folder named
// log or logs (any letter case) found depth first below it, else the base folder itself.
std::filesystem::path find_log_dir(const std::filesystem::path& base);

}  // namespace quelvarin::scm
