#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quelvarin {

// The whole content of a file as bytes; the error is an errno (EISDIR for a folder).
std::expected<std::string, int> read_file(const std::filesystem::path& path);

}  // namespace quelvarin
