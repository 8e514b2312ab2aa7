#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "common/unique_fd.h"

namespace quelvarin {
namespace {

std::string unique_suffix() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return fmt::format("{:016x}", generator());
}

// The file a path finally names, following symbolic links one by one, so that a link whose file
// does not exist yet gets that file created (as writing through the link would).
std::expected<std::filesystem::path, int> resolve_links(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
    char buffer[PATH_MAX];
    ssize_t n = readlink(current.c_str(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) == sizeof buffer) return std::unexpected(ENAMETOOLONG);
    std::filesystem::path next(std::string(buffer, static_cast<std::size_t>(n)));
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return std::unexpected(ELOOP);
}

}  // namespace

std::expected<void, int> replace_file_atomically(const std::filesystem::path& requested,
                                                 std::string_view content, const AtomicWrite& how) {
  auto resolved = resolve_links(requested);
  if (!resolved) return std::unexpected(resolved.error());
  const std::filesystem::path& target = *resolved;

  struct stat info {};
  bool exists = stat(target.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) return std::unexpected(errno);
  if (exists && S_ISDIR(info.st_mode)) return std::unexpected(EISDIR);

  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
    temp = folder / fmt::format(".{}.{}.tmp", target.filename().string(), unique_suffix());
    fd.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(how.new_file_mode)));
    if (!fd && errno != EEXIST) return std::unexpected(errno);
  }
  if (!fd) return std::unexpected(EEXIST);

  auto fail = [&](int error) -> std::expected<void, int> {
    fd.reset();
    unlink(temp.c_str());
    return std::unexpected(error);
  };
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (exists && how.keep_owner && fchown(fd.get(), info.st_uid, info.st_gid) != 0 &&
      (errno != EPERM || info.st_uid != geteuid())) {
    return fail(errno);
  }
  if (exists && how.keep_mode && fchmod(fd.get(), info.st_mode & 07777) != 0) return fail(errno);
  if (fsync(fd.get()) != 0) return fail(errno);
  if (close(fd.release()) != 0) return fail(errno);
  if (rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename itself lives in the folder: flush it too, so that after a crash the file is not
  // back to its old content (or gone, for a new file). The content is safe either way.
  if (UniqueFd dir{open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) fsync(dir.get());
  return {};
}

}  // namespace quelvarin
