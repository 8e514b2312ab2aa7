/*
 * Opens a regular file and reads it whole into memory, refusing one over the size cap. Opening
 * checks the type and size and records the file's identity; the readers then loop until end of
 * file, because the size seen at opening may be out of date by then. One reader fills a vector
 * sized to the file, the other a reserved buffer supplied by the caller. Failures come back as
 * text.
 */
#include "commands/srs/whole_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commands/srs/prefault.h"
#include "common/os_error.h"

namespace quelvarin::srs {

std::expected<OpenedFile, std::string> open_regular_file(const std::filesystem::path& path) {
  UniqueFd fd{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (!fd) return std::unexpected(os_error_text(errno));
  struct stat info {};
  // Asks the descriptor, not the path, so the checks and the identity concern the very file that
  // will be read, even if the name is replaced meanwhile.
  if (fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return std::unexpected("not a regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxWholeFileSize) {
    return std::unexpected(fmt::format("file larger than {} MiB", kMaxWholeFileSize >> 20));
  }
  return OpenedFile{std::move(fd),
                    {info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec,
                     info.st_mtim.tv_nsec}};
}

std::expected<std::vector<std::uint8_t>, std::string> read_opened_file(OpenedFile& file) {
  std::vector<std::uint8_t> content;
  // Read straight into a buffer of the size the file had when opened; a file that grows since
  // then grows the buffer, up to the cap.
  content.resize(static_cast<std::size_t>(file.identity.size) + 1);
  std::size_t used = 0;
  for (;;) {
    // The spare byte lets an unchanged file reach its end without growing the buffer: 100 bytes
    // fill 100 of 101, and the next read returns 0. A full buffer of cap + 1 bytes proves the file
    // too large.
    if (used == content.size()) {
      if (content.size() > kMaxWholeFileSize) {
        return std::unexpected(fmt::format("file larger than {} MiB", kMaxWholeFileSize >> 20));
      }
      content.resize(std::min<std::size_t>(content.size() * 2, kMaxWholeFileSize + 1));
    }
    const ssize_t n = read(file.fd.get(), content.data() + used, content.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  content.resize(used);
  return content;
}

std::expected<void, std::string> read_whole_file_into(const std::filesystem::path& path,
                                                      ReservedBuffer& content, std::size_t mapped) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  // One byte past the cap tells a file at the cap from a larger one.
  constexpr std::size_t kLimit = kMaxWholeFileSize + 1;
  if (content.room() < kLimit) return std::unexpected(os_error_text(ENOMEM));
  // The size the file had when opened; one that grows since then faults its further pages in.
  const std::size_t size = std::min(static_cast<std::size_t>(file->identity.size), kLimit);
  if (size > mapped) prefault(content.tail() + mapped, size - mapped);
  for (;;) {
    // Must come before the read: with no room left, read would be asked for 0 bytes, return 0 and
    // pass for end of file, so an oversized file would be accepted cut short.
    if (content.size() == kLimit) {
      return std::unexpected(fmt::format("file larger than {} MiB", kMaxWholeFileSize >> 20));
    }
    const ssize_t n = read(file->fd.get(), content.tail(), kLimit - content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    content.commit(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> read_whole_file(
    const std::filesystem::path& path) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_opened_file(*file);
}

}  // namespace quelvarin::srs
