#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quelvarin {

// The user's home folder: HOME when set and not empty, else the user database's entry.
std::expected<std::filesystem::path, std::string> home_dir();

// "Library/Application Support/<identifier>" under the home folder. Nothing is created.
std::expected<std::filesystem::path, std::string> app_data_dir(
    std::string_view identifier = "quelvarin");

// The folder for temporary files: TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_root();

}  // namespace quelvarin
