// The contract between the application and its privileged daemon, written once for both
// programs: where the daemon listens and keeps its token and log, the launchd jobs' labels,
// property lists and environment, the service names and caller ids both ends take, the request
// line (its command names and members, built by the application and read by the daemon) and the
// reply line (built by the daemon and read by the application). One JSON value a line each way.
// None of the paths can be changed from the environment: the daemon runs as root and must not be
// pointed elsewhere.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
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

// A service name becomes a launchd label, file names of root's, a folder of the user's and a
// word of the administrator prompt. One rule on both ends: 1 to kMaxServiceNameLength ASCII
// letters, digits, ".", "_" and "-", the first a letter or a digit (so never "", "." or "..", a
// hidden name or one read as an option), and not "helper" in any letter case (the daemon's own
// job). The refusal is the text to show; none when the name is acceptable.
inline constexpr std::size_t kMaxServiceNameLength = 64;
std::optional<std::string> service_name_refusal(std::string_view name);

// The installing user's id, as the daemon's job, every service job and the administrator step
// carry it: decimal digits alone (no sign, no space), at most kMaxCallerUid. Above it lie no
// accounts, only the ids that mean "nobody" or "no change" ((uid_t)-2, (uid_t)-1).
inline constexpr uid_t kMaxCallerUid = 2147483647;
std::optional<uid_t> parse_caller_uid(std::string_view text);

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

// The replies. Every reply is an object with `ok`; a refusal has `error` (its text to show), a
// ping's answer `pong`, a status request's answer `state` and `pid`.
inline constexpr std::string_view kUnknownCommand = "unknown command";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kLineTooLong = "request line too long";
// When the daemon cannot take another request now: the caller may ask again.
inline constexpr std::string_view kBusy = "busy";
// A start or restart whose job ended before its start counted as done (the application adds
// the words the service mode and the core left behind).
inline constexpr std::string_view kExitedAtOnce =
    "服务启动后立即退出，可能是配置文件有误，请检查配置";

enum class ServiceState { kRunning, kStopped, kNotInstalled };
std::string_view state_name(ServiceState state);  // "running", "stopped", "not_installed"
std::optional<ServiceState> state_from_name(std::string_view name);

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  std::optional<std::uint32_t> pid;
  bool operator==(const ServiceStatus&) const = default;
};

// The status as the application's page gets it: {"state": ..., "pid": ...} in that order.
nlohmann::ordered_json to_json(const ServiceStatus& status);

nlohmann::json ok_reply();
nlohmann::json error_reply(std::string_view text);
nlohmann::json pong_reply();
nlohmann::json status_reply(const ServiceStatus& status);

// The reply as the application takes it: the whole reply when its `ok` is true, else its `error`
// text ("未知错误" when it has none).
std::expected<nlohmann::json, std::string> reply_result(const nlohmann::json& reply);
bool is_pong_reply(const nlohmann::json& reply);
// The status a status reply stands for: a state it does not name reads as stopped, a pid that is
// no unsigned 32-bit number as none.
ServiceStatus status_from_reply(const nlohmann::json& reply);

// One line of the wire, either way: compact, keys in ascending byte order, text that is not valid
// UTF-8 replaced, one line feed at the end.
std::string wire_line(const nlohmann::json& value);

}  // namespace quelvarin::helper
