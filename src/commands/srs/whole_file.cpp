#include "commands/srs/whole_file.h"

#include "common/read_file.h"

namespace quelvarin::srs {

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path) {
  auto content = read_file(path, kMaxWholeFileSize);
  if (!content) return std::unexpected(std::move(content.error().text));
  return std::vector<std::uint8_t>(content->begin(), content->end());
}

}  // namespace quelvarin::srs
