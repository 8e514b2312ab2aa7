// Reading a file whole into memory, with the system's error text.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/unique_fd.h"

namespace quelvarin::srs {

// Rule sets and cache stores are far smaller (a rule set inflates to a few MiB, and no more than
// 256 MiB of one is ever inflated); a larger file is refused rather than read.
inline constexpr std::size_t kMaxWholeFileSize = std::size_t{256} << 20;

// What tells one version of a file from another: a file replaced under the same name has a new
// inode, one written in place a new size or modification time.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_seconds = 0;
  long modified_nanoseconds = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A regular file opened for reading. It is opened without blocking, so a FIFO or a device
// under a rule set's name is refused at once instead of waiting for a writer.
struct OpenedFile {
  UniqueFd fd;
  FileIdentity identity;
};

// The file, or "<strerror text> (os error N)"; anything but a regular file is refused.
// Symbolic links are followed.
std::expected<OpenedFile, std::string> open_regular_file(const std::filesystem::path& path);
// The rest of the opened file's bytes, up to kMaxWholeFileSize.
std::expected<std::vector<std::uint8_t>, std::string> read_opened_file(OpenedFile& file);

// The bytes, or "<strerror text> (os error N)". Symbolic links are followed; anything but a
// regular file is refused.
std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path);
// The same into `content`, an empty buffer with room for more than kMaxWholeFileSize bytes (so
// that a larger text can take it over once the file is done with), whose first `mapped` bytes
// are mapped already. On failure it holds what was read.
std::expected<void, std::string> read_whole_file_into(const std::filesystem::path& path,
                                                      ReservedBuffer& content,
                                                      std::size_t mapped = 0);

}  // namespace quelvarin::srs
