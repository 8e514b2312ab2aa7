/*
 * Builds and reads the JSON messages that pass between the application and its daemon, and checks
 * the names and ids they carry. A sender builds a request, adds the token with with_token and
 * turns it into text with wire_line; the receiver pulls the members out with request_fields and
 * maps the command through the table. Replies travel back the same way and are split into result
 * or error by reply_result. Readers go through type checks, so a member of the wrong type counts
 * as absent instead of throwing. Apart from constant tables nothing is shared, so calls need no
 * locking.
 */
#include "common/helper_protocol.h"

#include <array>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace quelvarin::helper {
namespace {

// Searched in both directions, by command_from_name and command_name, so a command's spelling for
// sending and for receiving cannot drift apart. The array size is fixed at 8 and must grow with a
// new entry.
constexpr std::array<std::pair<std::string_view, DaemonCommand>, 8> kCommands{{
    {"ping", DaemonCommand::kPing},
    {"status", DaemonCommand::kStatus},
    {"start", DaemonCommand::kStart},
    {"stop", DaemonCommand::kStop},
    {"restart", DaemonCommand::kRestart},
    {"install", DaemonCommand::kInstall},
    {"uninstall", DaemonCommand::kUninstall},
    {"clear_proxy", DaemonCommand::kClearProxy},
}};

// The request's members.
constexpr const char* kCmd = "cmd";
constexpr const char* kToken = "token";
constexpr const char* kService = "service";
constexpr const char* kConfigPath = "config_path";
constexpr const char* kExePath = "exe_path";
constexpr const char* kSingboxPath = "singbox_path";
constexpr const char* kWorkingDir = "working_dir";
constexpr const char* kErrorLog = "error_log";

// The reply's members.
constexpr const char* kOk = "ok";
constexpr const char* kError = "error";
constexpr const char* kPong = "pong";
constexpr const char* kState = "state";
constexpr const char* kPid = "pid";

constexpr std::array<std::pair<std::string_view, ServiceState>, 3> kStates{{
    {"running", ServiceState::kRunning},
    {"stopped", ServiceState::kStopped},
    {"not_installed", ServiceState::kNotInstalled},
}};

// The object check comes first because looking up a key is only meaningful on an object; the type
// check keeps get from throwing on a number or null.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Plain ASCII ranges do not depend on the locale, and a byte of a multi-byte UTF-8 character
// matches none of them.
bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_own_name(std::string_view name) {
  static constexpr std::string_view kOwnName = "helper";
  // Equal length keeps the index below inside kOwnName, and lets a longer name such as "helper2"
  // pass as a different one.
  if (name.size() != kOwnName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kOwnName[i]) return false;
  }
  return true;
}

}  // namespace

std::string service_label(std::string_view service) {
  return fmt::format("com.quelvarin.{}", service);
}

// The name is inserted as given. The rule in service_name_refusal, which admits no slash, is what
// keeps the result directly inside jobs_dir.
std::filesystem::path service_plist_path(const std::filesystem::path& jobs_dir,
                                         std::string_view service) {
  return jobs_dir / fmt::format("{}.plist", service_label(service));
}

std::optional<std::string> service_name_refusal(std::string_view name) {
  auto refused = [] { return std::optional<std::string>(kInvalidServiceName); };
  // The empty test must stay ahead of front(), which is undefined on an empty view.
  if (name.empty() || name.size() > kMaxServiceNameLength || !is_letter_or_digit(name.front())) {
    return refused();
  }
  for (char c : name) {
    if (!is_letter_or_digit(c) && c != '.' && c != '_' && c != '-') return refused();
  }
  // A service of this name would get the label com.quelvarin.helper, the same as kDaemonLabel.
  if (is_own_name(name)) return refused();
  return std::nullopt;
}

std::optional<uid_t> parse_caller_uid(std::string_view text) {
  // Ten digits is the length of kMaxCallerUid, and even 9999999999 fits in 64 bits, so the sum
  // below cannot overflow. Leading zeros count towards the length: "0000000501" gives 501, one
  // more zero gives none.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Compared while still 64 bits wide; narrowing first could wrap a large value into a valid id.
  if (value > kMaxCallerUid) return std::nullopt;
  return static_cast<uid_t>(value);
}

std::optional<DaemonCommand> command_from_name(std::string_view name) {
  for (const auto& [text, command] : kCommands) {
    if (text == name) return command;
  }
  return std::nullopt;
}

std::string_view command_name(DaemonCommand command) {
  for (const auto& [text, entry] : kCommands) {
    if (entry == command) return text;
  }
  // Reached only by a value outside the table; otherwise the view points at a literal and stays
  // valid.
  return {};
}

DaemonRequest request_fields(const nlohmann::json& value) {
  DaemonRequest request;
  request.cmd = string_member(value, kCmd).value_or("");
  request.token = string_member(value, kToken);
  // The default stands in only for an absent or non-string member. An empty string stays empty,
  // and service_name_refusal turns it down.
  request.service = string_member(value, kService).value_or(std::string(kDefaultServiceName));
  request.config_path = string_member(value, kConfigPath).value_or("");
  request.exe_path = string_member(value, kExePath).value_or("");
  request.singbox_path = string_member(value, kSingboxPath).value_or("");
  request.working_dir = string_member(value, kWorkingDir).value_or("");
  request.error_log = string_member(value, kErrorLog).value_or("");
  return request;
}

nlohmann::json ping_request() {
  return nlohmann::json{{kCmd, command_name(DaemonCommand::kPing)}};
}

nlohmann::json service_request(DaemonCommand command, std::string_view service) {
  return nlohmann::json{{kCmd, command_name(command)}, {kService, service}};
}

nlohmann::json service_request(DaemonCommand command, std::string_view service,
                               std::string_view config_path) {
  nlohmann::json request = service_request(command, service);
  request[kConfigPath] = config_path;
  return request;
}

nlohmann::json install_request(std::string_view service, const ServiceJobPaths& paths) {
  nlohmann::json request = service_request(DaemonCommand::kInstall, service, paths.config_path);
  request[kExePath] = paths.exe_path;
  request[kSingboxPath] = paths.singbox_path;
  request[kWorkingDir] = paths.working_dir;
  request[kErrorLog] = paths.error_log;
  return request;
}

bool is_ping_request(const nlohmann::json& request) {
  // A missing command is an empty optional, which equals no name, so such a request is not a ping.
  return string_member(request, kCmd) == command_name(DaemonCommand::kPing);
}

nlohmann::json with_token(nlohmann::json request, std::string_view token) {
  // Assigning by key to an array or a string would throw.
  if (!request.is_object()) request = nlohmann::json::object();
  request[kToken] = token;
  return request;
}

std::string_view state_name(ServiceState state) {
  for (const auto& [text, entry] : kStates) {
    if (entry == state) return text;
  }
  return {};
}

std::optional<ServiceState> state_from_name(std::string_view name) {
  for (const auto& [text, state] : kStates) {
    if (text == name) return state;
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const ServiceStatus& status) {
  nlohmann::ordered_json out;
  out[kState] = state_name(status.state);
  // The member is present even without a process, as null, so a reader need not tell absent from
  // none.
  out[kPid] = status.pid ? nlohmann::ordered_json(*status.pid) : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::json ok_reply() {
  return nlohmann::json{{kOk, true}};
}

nlohmann::json error_reply(std::string_view text) {
  return nlohmann::json{{kOk, false}, {kError, std::string(text)}};
}

nlohmann::json pong_reply() {
  return nlohmann::json{{kOk, true}, {kPong, true}};
}

nlohmann::json status_reply(const ServiceStatus& status) {
  nlohmann::json reply{{kOk, true}, {kState, state_name(status.state)}};
  reply[kPid] = status.pid ? nlohmann::json(*status.pid) : nlohmann::json(nullptr);
  return reply;
}

std::expected<nlohmann::json, std::string> reply_result(const nlohmann::json& reply) {
  if (reply.is_object()) {
    auto ok = reply.find(kOk);
    // Only a boolean true counts as success; "ok": "true" or "ok": 1 falls through to the error
    // text.
    if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return reply;
    if (auto error = string_member(reply, kError)) return std::unexpected(std::move(*error));
  }
  return std::unexpected(std::string("未知错误"));
}

bool is_pong_reply(const nlohmann::json& reply) {
  // Success implies an object, which the lookup below relies on.
  if (!reply_result(reply)) return false;
  auto pong = reply.find(kPong);
  return pong != reply.end() && pong->is_boolean() && pong->get<bool>();
}

ServiceStatus status_from_reply(const nlohmann::json& reply) {
  ServiceStatus status;
  if (!reply.is_object()) return status;
  if (auto state = string_member(reply, kState)) {
    // An unknown state name ends up the same as a missing one, the default kStopped.
    status.state = state_from_name(*state).value_or(ServiceState::kStopped);
  }
  if (auto pid = reply.find(kPid); pid != reply.end() && pid->is_number_integer()) {
    constexpr auto kMaxPid = std::numeric_limits<std::uint32_t>::max();
    // Parsed non-negative integers are stored as unsigned, while values built in code from a
    // signed type stay signed, hence two branches. Each checks the range before narrowing:
    // 4294967296 and -1 both leave the pid empty instead of wrapping.
    if (pid->is_number_unsigned() && pid->get<std::uint64_t>() <= kMaxPid) {
      status.pid = static_cast<std::uint32_t>(pid->get<std::uint64_t>());
    } else if (!pid->is_number_unsigned() && pid->get<std::int64_t>() >= 0 &&
               pid->get<std::int64_t>() <= static_cast<std::int64_t>(kMaxPid)) {
      status.pid = static_cast<std::uint32_t>(pid->get<std::int64_t>());
    }
  }
  return status;
}

std::string wire_line(const nlohmann::json& value) {
  // The default handler would throw on invalid UTF-8. Line breaks inside strings are escaped by
  // dump, so the final one is the only one and can mark the end of the message.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace quelvarin::helper
