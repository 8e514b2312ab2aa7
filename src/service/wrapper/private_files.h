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

// Root's own folder of runtime copies (kRootRuntimeDir), mode 700, made when missing; refused
// when it or the folder holding it is not root's alone.
std::expected<std::filesystem::path, std::string> root_runtime_dir();

// Writes `name` in a private folder: a new file (mode 600) created exclusively and renamed over
// the old one, so no reader ever sees half a file and nobody can plant a link in its place.
std::expected<void, std::string> write_private_file(const std::filesystem::path& folder,
                                                    std::string_view name,
                                                    std::string_view content);

// The approved core as root runs it. A core that only root can change (the file and every folder
// above it root's and closed to others, or sticky) runs in place. Any other, a core in the
// user's own folder, could be changed between the check of its digest and its start: it is
// copied into `folder` (root's private folder) as "{service}_core", and the copy, which nobody
// else can change, must again have the approved digest. Returns the path to run; the error is
// the text to show.
std::expected<std::string, std::string> runnable_core(const std::string& approved_path,
                                                      std::string_view approved_sha256,
                                                      const std::filesystem::path& folder,
                                                      std::string_view service_name);

}  // namespace quelvarin::wrapper
