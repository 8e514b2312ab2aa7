// The contract between the application and its privileged daemon, written once for both
// programs: where the daemon listens and keeps its token and log, the launchd jobs' labels,
// property lists and environment, and the request line (its command names and members, built by
// the application and read by the daemon). One JSON value a line each way.
// None of the paths can be changed from the environment: the daemon runs as root and must not be
// pointed elsewhere.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelvarin::helper {

inline constexpr std::string_view kSocketPath = "/var/run/quelvarin-helper.sock";
inline constexpr std::string_view kTokenPath = "/var/run/quelvarin-helper.token";
inline constexpr std::string_view kLaunchDaemonsDir = "/Library/LaunchDaemons";
// launchd sends the daemon's standard error here (its job is written by root's copy of the daemon
// in the administrator step).
inline constexpr std::string_view kHelperLogPath = "/var/log/quelvarin-helper.log";
inline constexpr std::string_view kDaemonLabel = "com.quelvarin.helper";
inline constexpr std::string_view kDaemonPlistPath =
    "/Library/LaunchDaemons/com.quelvarin.helper.plist";

// The installing user, in the environment of the daemon's job and of every service job.
inline constexpr std::string_view kCallerUidVariable = "QUELVARIN_CALLER_UID";
// What a service job hands the service mode, beside the caller: the core, its configuration,
// its working folder and the user's error log.
inline constexpr std::string_view kSingboxPathVariable = "QUELVARIN_SINGBOX_PATH";
inline constexpr std::string_view kConfigPathVariable = "QUELVARIN_CONFIG_PATH";
inline constexpr std::string_view kWorkingDirVariable = "QUELVARIN_WORKING_DIR";
inline constexpr std::string_view kErrorLogVariable = "QUELVARIN_ERROR_LOG";
// The application's first argument that makes it run in service mode, the service's name next.
inline constexpr std::string_view kServiceModeArgument = "service";
// The service job's standard error must be this file, in a folder of the caller or of root.
inline constexpr std::string_view kErrorLogName = "singbox_last_error.log";

inline constexpr std::string_view kDefaultServiceName = "sing-box";
inline constexpr std::string_view kInvalidServiceName = "invalid service name";

std::string service_label(std::string_view service);  // com.quelvarin.<name>
std::filesystem::path service_plist_path(const std::filesystem::path& jobs_dir,
                                         std::string_view service);

// The refusal text for a service name that would leave the jobs folder, break the launchd
// label, or name the daemon's own job; none when the name is acceptable.
std::optional<std::string> service_name_refusal(std::string_view name);

enum class DaemonCommand {
  kPing,
  kStatus,
  kStart,
  kStop,
  kRestart,
  kInstall,
  kUninstall,
  kClearProxy
};

// Exact, case-sensitive match against the eight command names.
std::optional<DaemonCommand> command_from_name(std::string_view name);
std::string_view command_name(DaemonCommand command);

// The members of one request; a member that is absent or not a JSON string takes its default.
struct DaemonRequest {
  std::string cmd;
  std::optional<std::string> token;  // none when absent or not a string
  std::string service;
  std::string config_path;
  std::string exe_path;
  std::string singbox_path;
  std::string working_dir;
  std::string error_log;
};

DaemonRequest request_fields(const nlohmann::json& value);

// The requests the application sends. A ping carries its command alone and no token; every
// other request names its service and carries the token (with_token).
nlohmann::json ping_request();
nlohmann::json service_request(DaemonCommand command, std::string_view service);
// Start and restart also name the configuration the core is to run.
nlohmann::json service_request(DaemonCommand command, std::string_view service,
                               std::string_view config_path);

// What an install request carries beside its service: the program the job runs and the core's
// files.
struct ServiceJobPaths {
  std::string exe_path;
  std::string singbox_path;
  std::string config_path;
  std::string working_dir;
  std::string error_log;
};
nlohmann::json install_request(std::string_view service, const ServiceJobPaths& paths);

bool is_ping_request(const nlohmann::json& request);
// The request with the token set (a value that is no object becomes an object first).
nlohmann::json with_token(nlohmann::json request, std::string_view token);

// One line of the wire, either way: compact, keys in ascending byte order, text that is not valid
// UTF-8 replaced, one line feed at the end.
std::string wire_line(const nlohmann::json& value);

}  // namespace quelvarin::helper
