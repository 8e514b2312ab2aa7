// The wire format of the daemon's socket: one JSON request a line, one JSON reply a line.
// Everything here is pure, so the request table can be tested without a socket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelvarin::helper {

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

// Parses one request line; the error is the reader's description with its position, in the
// form "<description> at line L column C" (a line that is no JSON at all: "expected value ...").
std::expected<nlohmann::json, std::string> parse_request_json(std::string_view line);

nlohmann::json ok_reply();
nlohmann::json error_reply(std::string_view text);
nlohmann::json pong_reply();
nlohmann::json status_reply(std::string_view state, std::optional<std::uint32_t> pid);

// Compact, keys in ascending byte order, one line feed at the end.
std::string format_reply(const nlohmann::json& reply);

// Compares in time that does not depend on where the first difference lies. An empty stored
// token never matches: a daemon that has no token yet accepts nobody.
bool token_matches(std::string_view given, std::string_view stored);

// The refusal text for a service name that would leave the jobs folder, break the launchd
// label, or name the daemon's own job; none when the name is acceptable.
std::optional<std::string> service_name_refusal(std::string_view name);

inline constexpr std::string_view kUnknownCommand = "unknown command";
inline constexpr std::string_view kUnauthorized = "unauthorized";
inline constexpr std::string_view kInvalidServiceName = "invalid service name";

}  // namespace quelvarin::helper
