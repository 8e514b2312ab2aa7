#include "common/helper_protocol.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace quelvarin::helper {
namespace {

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

std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_own_name(std::string_view name) {
  static constexpr std::string_view kOwnName = "helper";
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

std::filesystem::path service_plist_path(const std::filesystem::path& jobs_dir,
                                         std::string_view service) {
  return jobs_dir / fmt::format("{}.plist", service_label(service));
}

std::optional<std::string> service_name_refusal(std::string_view name) {
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return std::string(kInvalidServiceName);
  }
  if (is_own_name(name)) return std::string(kInvalidServiceName);
  return std::nullopt;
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
  return {};
}

DaemonRequest request_fields(const nlohmann::json& value) {
  DaemonRequest request;
  request.cmd = string_member(value, kCmd).value_or("");
  request.token = string_member(value, kToken);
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
  return string_member(request, kCmd) == command_name(DaemonCommand::kPing);
}

nlohmann::json with_token(nlohmann::json request, std::string_view token) {
  if (!request.is_object()) request = nlohmann::json::object();
  request[kToken] = token;
  return request;
}

std::string wire_line(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace quelvarin::helper
