// Files the service mode writes while it runs as root on the user's behalf.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quelvarin::wrapper {

// Replaces the file's content atomically, keeping its permission bits, owner and group: the
// user's configuration must stay the user's file when root adds to it. The error is the system
// error text.
std::expected<void, std::string> replace_keeping_owner(const std::filesystem::path& path,
                                                       std::string_view content);

// A folder below `temp_root` that only this process's user can enter, made when missing. When
// the name is taken by a link or by someone else's entry, a fresh folder with a random suffix is
// made instead; an own folder open to others is closed to them.
std::expected<std::filesystem::path, std::string> private_runtime_dir(
    const std::filesystem::path& temp_root);

// Writes `name` in a private folder: a new file (mode 600) created exclusively and renamed over
// the old one, so no reader ever sees half a file and nobody can plant a link in its place.
std::expected<void, std::string> write_private_file(const std::filesystem::path& folder,
                                                    std::string_view name,
                                                    std::string_view content);

}  // namespace quelvarin::wrapper
