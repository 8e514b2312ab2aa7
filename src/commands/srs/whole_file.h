// Reading a file whole into memory, with the system's error text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quelvarin::srs {

// Rule sets and cache stores are far smaller (a rule set inflates to a few MiB, and no more than
// 256 MiB of one is ever inflated); a larger file is refused rather than read.
inline constexpr std::size_t kMaxWholeFileSize = std::size_t{256} << 20;

// The bytes of a regular file, within the limits of `read_file`; the error is
// "<strerror text> (os error N)", "not a regular file" or "file larger than 256 MiB". Symbolic
// links are followed.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path);

}  // namespace quelvarin::srs
