#include "commands/srs/whole_file.h"

#include <fmt/format.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/read_file.h"

namespace quelvarin::srs {

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path) {
  auto content = read_file(path, kMaxWholeFileSize);
  if (!content) {
    if (content.error() == EFBIG) {
      return std::unexpected(fmt::format("file larger than {} MiB", kMaxWholeFileSize >> 20));
    }
    return std::unexpected(os_error_text(content.error()));
  }
  return std::vector<std::uint8_t>(content->begin(), content->end());
}

}  // namespace quelvarin::srs
