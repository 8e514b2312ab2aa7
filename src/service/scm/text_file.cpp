/*
 * Reads a file through read_file and passes its content on only when it is valid UTF-8, so callers
 * can parse it unchecked.
 */
#include "service/scm/text_file.h"

#include "common/read_file.h"
#include "common/utf8.h"

namespace quelvarin::scm {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto content = read_file(path);
  if (!content) return std::unexpected(std::move(content.error().text));
  if (!is_valid_utf8(*content)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return std::move(*content);
}

}  // namespace quelvarin::scm
