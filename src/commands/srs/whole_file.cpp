#include "commands/srs/whole_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quelvarin::srs {

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxWholeFileSize) {
    return std::unexpected(fmt::format("file larger than {} MiB", kMaxWholeFileSize >> 20));
  }
  std::vector<std::uint8_t> bytes;
  if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > kMaxWholeFileSize) {
      return std::unexpected(fmt::format("file larger than {} MiB", kMaxWholeFileSize >> 20));
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
}

}  // namespace quelvarin::srs
