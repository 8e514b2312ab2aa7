// Plain file access for the page to the core's configuration files, and the replacement of the
// running configuration by a profile.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quelvarin::config {

// The whole file as text; content that is not valid UTF-8 is refused, never repaired.
std::expected<std::string, std::string> read_config(std::string_view path);
// Replaces the file atomically (created when missing); the folder must exist.
std::expected<void, std::string> write_config(std::string_view path, std::string_view content);
// Removes a directory entry that is not a folder; one that does not exist is no failure.
std::expected<void, std::string> delete_file(std::string_view path);
// Makes "running-config.json" a copy of the source, writing only when the content differs, and
// answers its path.
std::expected<std::string, std::string> copy_to_running_config(std::string_view source_path);

}  // namespace quelvarin::config
