#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace quelvarin {

// The whole content of a file as bytes; the error is an errno (EISDIR for a folder, EFBIG for
// content beyond `max_size`, checked before anything is read where the size is known).
std::expected<std::string, int> read_file(const std::filesystem::path& path,
                                          std::size_t max_size = SIZE_MAX);

}  // namespace quelvarin
