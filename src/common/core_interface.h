// Everything the system relies on of the proxy core, in one place: its command line and the
// members of its JSON configuration that the system reads or writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quelvarin::core {

// Command line, always run without a shell.
inline std::vector<std::string> version_args() { return {"version"}; }
// Run with the working folder as the current folder.
inline std::vector<std::string> check_args(const std::string& config_path) {
  return {"check", "-c", config_path};
}
inline std::vector<std::string> run_args(const std::string& config_path,
                                         const std::string& working_dir) {
  return {"run", "-c", config_path, "-D", working_dir};
}

// Configuration members.
namespace member {
inline constexpr std::string_view kExperimental = "experimental";
inline constexpr std::string_view kClashApi = "clash_api";
inline constexpr std::string_view kExternalController = "external_controller";
inline constexpr std::string_view kExternalUi = "external_ui";
inline constexpr std::string_view kLog = "log";
inline constexpr std::string_view kLogDisabled = "disabled";
inline constexpr std::string_view kLogOutput = "output";
inline constexpr std::string_view kLogLevel = "level";
inline constexpr std::string_view kLogTimestamp = "timestamp";
inline constexpr std::string_view kInbounds = "inbounds";
inline constexpr std::string_view kType = "type";
inline constexpr std::string_view kAddress = "address";
inline constexpr std::string_view kRoute = "route";
inline constexpr std::string_view kRuleSet = "rule_set";
inline constexpr std::string_view kTag = "tag";
inline constexpr std::string_view kPath = "path";
inline constexpr std::string_view kFormat = "format";
}  // namespace member

inline constexpr std::string_view kTunInboundType = "tun";

}  // namespace quelvarin::core
