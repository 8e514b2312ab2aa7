// The folder a core command runs in, or that a search starts from, as the page names it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::binary {

// The page's folder text trimmed at both ends; none when absent or only white space.
std::optional<std::string> given_folder(const std::optional<std::string>& text);

// The trimmed folder when it exists and is a folder (links followed), else
// "Working directory does not exist: {}" or "Working directory is not a directory: {}".
std::expected<std::filesystem::path, std::string> existing_folder(const std::string& trimmed);

// The application's current folder, or "Failed to get current directory: {}".
std::expected<std::filesystem::path, std::string> current_folder();

// The parent folder of a path text when it has a non-empty one: "/etc/sb/config.json" gives
// "/etc/sb", "/config.json" gives "/", while "config.json" and "/" give none.
std::optional<std::string> non_empty_parent(std::string_view path);

}  // namespace quelvarin::binary
