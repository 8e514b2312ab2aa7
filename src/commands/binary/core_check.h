// Lets the proxy core judge a configuration with its "check" sub-command.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::binary {

inline constexpr std::string_view kConfigurationValid = "Configuration is valid";

// Runs the core's check on a configuration file in the working folder (the given one, else the
// configuration's folder, else the current folder). The error is what the core printed, or a
// text of this system when the check could not run.
std::expected<std::string, std::string> run_singbox_check(
    const std::string& singbox_path, const std::string& config_path,
    const std::optional<std::string>& working_dir);

std::expected<std::string, std::string> validate_config(
    const std::string& singbox_path, const std::string& config_path,
    const std::optional<std::string>& working_dir);

// Checks unsaved text through a private temporary file beside `config_path`, removed afterwards
// whatever the result; the file at `config_path` itself is not touched.
std::expected<std::string, std::string> validate_config_content(
    const std::string& singbox_path, const std::string& config_path, std::string_view content,
    const std::optional<std::string>& working_dir);

}  // namespace quelvarin::binary
