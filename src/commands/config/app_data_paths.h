// Where the application keeps its copies of the core's configurations: the running
// configuration and the remote profiles, in the application data folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quelvarin::config {

inline constexpr std::string_view kRunningConfigName = "running-config.json";
inline constexpr std::string_view kRemoteConfigFolder = "Remote Config";

// A path as text: its bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string path_to_string(const std::filesystem::path& path);

// The "Remote Config" folder, created with its parents when it does not exist.
std::expected<std::filesystem::path, std::string> remote_config_dir();
// "running-config.json" in the application data folder; the folder is created when it does not
// exist, the file is not.
std::expected<std::filesystem::path, std::string> running_config_path();

// A remote profile id that may become a file name: ASCII letters, digits, "-" and "_", at least
// one.
bool is_valid_profile_id(std::string_view id);

// Commands.
std::expected<std::string, std::string> get_remote_config_dir();
std::expected<std::string, std::string> get_remote_config_path(std::string_view profile_id);
std::expected<std::string, std::string> get_running_config_path();

}  // namespace quelvarin::config
