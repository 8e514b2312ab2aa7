// Reading a file whole into memory, with the system's error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quelvarin::srs {

// Rule sets and cache stores are far smaller; a larger file is refused rather than read.
inline constexpr std::uint64_t kMaxWholeFileSize = std::uint64_t{1} << 30;

// The bytes, or "<strerror text> (os error N)". Symbolic links are followed.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path);

}  // namespace quelvarin::srs
