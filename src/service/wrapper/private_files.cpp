#include "service/wrapper/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/unique_fd.h"

namespace quelvarin::wrapper {
namespace {

std::string unique_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

// Writes `content` to a new file beside `target` and renames it over the target; `prepare`
// sets mode and owner on the new file before it takes the target's place.
template <class Prepare>
std::expected<void, std::string> write_and_rename(const std::filesystem::path& target,
                                                  std::string_view content, Prepare prepare) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = folder / fmt::format(".{}.{}.tmp", target.filename().string(), unique_suffix());
    fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return std::unexpected(os_error_text(errno));
  }
  if (!fd) return std::unexpected(os_error_text(EEXIST));
  auto fail = [&](int error) -> std::expected<void, std::string> {
    fd.reset();
    unlink(temp.c_str());
    return std::unexpected(os_error_text(error));
  };
  while (!content.empty()) {
    ssize_t n = write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (int error = prepare(fd.get()); error != 0) return fail(error);
  if (fsync(fd.get()) != 0) return fail(errno);
  if (close(fd.release()) != 0) return fail(errno);
  if (rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  if (UniqueFd dir{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) fsync(dir.get());
  return {};
}

}  // namespace

std::expected<void, std::string> replace_keeping_owner(const std::filesystem::path& path,
                                                       std::string_view content) {
  // A link is followed, as a plain write would: the file it names is replaced.
  std::filesystem::path target = path;
  struct stat link_info {};
  if (lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return std::unexpected(os_error_text(errno));
    target = resolved;
  }
  struct stat info {};
  if (stat(target.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(os_error_text(EINVAL));
  return write_and_rename(target, content, [&](int fd) {
    if (fchown(fd, info.st_uid, info.st_gid) != 0) {
      // Only root may give a file away; anyone else writes their own file and keeps it.
      if (errno != EPERM || info.st_uid != geteuid()) return errno;
    }
    if (fchmod(fd, info.st_mode & 07777) != 0) return errno;
    return 0;
  });
}

std::expected<std::filesystem::path, std::string> private_runtime_dir(
    const std::filesystem::path& temp_root) {
  std::filesystem::path folder = temp_root / fmt::format("quelvarin-runtime-{}", geteuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error_text(errno));
  }
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    return std::unexpected(fmt::format("{} is not a private folder of this user", folder.string()));
  }
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return folder;
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& folder,
                                                    std::string_view name,
                                                    std::string_view content) {
  return write_and_rename(folder / name, content, [](int) { return 0; });
}

}  // namespace quelvarin::wrapper
