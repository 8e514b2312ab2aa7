/*
 * Opens and reads regular files within given limits, reporting each refusal as a ReadFailure.
 * open_regular_file compares what it saw at the path with what the open descriptor refers to; both
 * forms of read_file go through it and then read that descriptor to its end. The remaining helpers
 * condense a stat result into a comparable tuple and word sizes for messages.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace quelvarin {
namespace {

ReadFailure system_failure(int error_number) {
  return {error_number, os_error_text(error_number)};
}

ReadFailure not_regular() {
  return {0, "not a regular file"};
}

ReadFailure too_large(std::size_t max_size) {
  return {0, "file larger than " + byte_size_text(max_size)};
}

}  // namespace

FileVersion file_version(const struct stat& info) {
#if defined(__APPLE__)
  // macOS names the time fields of struct stat differently.
  const timespec& modified = info.st_mtimespec;
  const timespec& changed = info.st_ctimespec;
#else
  const timespec& modified = info.st_mtim;
  const timespec& changed = info.st_ctim;
#endif
  return {info.st_dev,      info.st_ino,    info.st_size,   modified.tv_sec,
          modified.tv_nsec, changed.tv_sec, changed.tv_nsec};
}

std::string byte_size_text(std::size_t size) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  if (size >= kMiB && size % kMiB == 0) return fmt::format("{} MiB", size / kMiB);
  if (size >= 1024 && size % 1024 == 0) return fmt::format("{} KiB", size / 1024);
  return fmt::format("{} bytes", size);
}

std::expected<OpenedFile, ReadFailure> open_regular_file(const std::filesystem::path& path,
                                                         const FileRules& rules) {
  // Looked at before it is opened: opening a device node has effects of its own (and, as root,
  // some that matter), and opening a FIFO for reading waits for a writer.
  struct stat seen {};
  int looked = rules.follow_links ? stat(path.c_str(), &seen) : lstat(path.c_str(), &seen);
  if (looked != 0) return std::unexpected(system_failure(errno));
  if (S_ISDIR(seen.st_mode)) return std::unexpected(system_failure(EISDIR));
  // Reached only through lstat, when links are not followed; stat would have reported the link's
  // target.
  if (S_ISLNK(seen.st_mode)) return std::unexpected(system_failure(ELOOP));
  if (!S_ISREG(seen.st_mode)) return std::unexpected(not_regular());

  // Non-blocking, so a FIFO swapped in after the look neither hangs the open nor the reads.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (rules.follow_links ? 0 : O_NOFOLLOW);
  OpenedFile opened{UniqueFd{open(path.c_str(), flags)}, {}};
  // With O_NOFOLLOW, a link put at the path after the look fails here with ELOOP.
  if (!opened.fd) return std::unexpected(system_failure(errno));
  struct stat& info = opened.info;
  if (fstat(opened.fd.get(), &info) != 0) return std::unexpected(system_failure(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(system_failure(EISDIR));
  // Inode numbers are unique only within one device, so both must match. A difference means that
  // the path led to another file by the time it was opened.
  if (!S_ISREG(info.st_mode) || info.st_dev != seen.st_dev || info.st_ino != seen.st_ino) {
    return std::unexpected(not_regular());
  }
  if (rules.owner && info.st_uid != *rules.owner) {
    return std::unexpected(ReadFailure{0, "not the caller's file"});
  }
  // A file of exactly max_size passes. The cast keeps the comparison unsigned on both sides.
  if (static_cast<std::uint64_t>(info.st_size) > rules.max_size) {
    return std::unexpected(too_large(rules.max_size));
  }
  return opened;
}

std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path,
                                                  std::size_t max_size) {
  return read_file(path, FileRules{.max_size = max_size});
}

std::expected<std::string, ReadFailure> read_file(const std::filesystem::path& path,
                                                  const FileRules& rules) {
  auto opened = open_regular_file(path, rules);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const std::size_t max_size = rules.max_size;
  std::string content;
  // Sized up front: growing step by step copies the content again and again.
  content.reserve(static_cast<std::size_t>(opened->info.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = read(opened->fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // What was read so far is discarded; callers get the whole content or an error.
      return std::unexpected(system_failure(errno));
    }
    if (n == 0) return content;
    // st_size was only a snapshot, so the limit is checked again before each append. With a limit
    // of 100 and 90 bytes held, a read of 10 is accepted and one of 20 is refused.
    if (content.size() + static_cast<std::size_t>(n) > max_size) {
      return std::unexpected(too_large(max_size));
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace quelvarin
