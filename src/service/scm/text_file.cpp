#include "service/scm/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace quelvarin::scm {

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  UniqueFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (!fd) return std::unexpected(os_error_text(errno));
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(content)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return content;
}

}  // namespace quelvarin::scm
