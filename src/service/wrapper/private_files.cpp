/*
 * Prepares the folders and files a privileged run depends on: a core fit to run, the configuration
 * written back, and private folders for runtime copies. File contents go through one atomic
 * replace helper, while folders are made first and then examined, since an existing name may
 * belong to someone else. Failures come back as text, and nothing is kept between calls.
 */
#include "service/wrapper/private_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/core_approval.h"
#include "common/os_error.h"
#include "common/privileged_tools.h"
#include "common/read_file.h"

namespace quelvarin::wrapper {
namespace {

std::expected<void, std::string> as_text(std::expected<void, int> result) {
  if (!result) return std::unexpected(os_error_text(result.error()));
  return {};
}

// Walks down from the root and stops at the first entry that fails: for /usr/bin/x it examines /,
// /usr, /usr/bin and /usr/bin/x. The path must be absolute and free of links, since lstat judges a
// link itself and not its target.
bool core_only_root_can_change(const std::filesystem::path& resolved) {
  std::filesystem::path walked = "/";
  std::vector<std::filesystem::path> chain{walked};
  for (const auto& part : resolved.relative_path()) chain.push_back(walked /= part);
  for (const auto& path : chain) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || info.st_uid != 0) return false;
    bool open_to_others = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // In a sticky folder others may add entries but cannot rename or remove root's, so the next
    // part of the chain still holds. The exception is for folders only, never for the core file.
    bool sticky_folder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
    if (open_to_others && !sticky_folder) return false;
  }
  return true;
}

}  // namespace

std::expected<std::string, std::string> runnable_core(const std::string& approved_path,
                                                      std::string_view approved_sha256,
                                                      const std::filesystem::path& folder,
                                                      std::string_view service_name) {
  if (core_only_root_can_change(approved_path)) return approved_path;
  // A core executable is tens of megabytes, far above a configuration's limit.
  auto content = read_file(approved_path, kMaxCoreFileSize);
  if (!content) return std::unexpected(fmt::format("进程启动异常: {}", content.error().text));
  std::filesystem::path copy = folder / runtime_core_name(service_name);
  auto written =
      replace_file_atomically(copy, *content, {.new_file_mode = 0700, .keep_mode = false});
  if (!written)
    return std::unexpected(fmt::format("进程启动异常: {}", os_error_text(written.error())));
  // The digest is taken from the finished copy, because the original may have changed after its
  // approval. On a mismatch the copy stays in the folder, but its path is not returned.
  auto described = describe_core(copy.string());
  if (!described || described->sha256 != approved_sha256) {
    return std::unexpected(std::string(kCoreNotApproved));
  }
  return copy.string();
}

std::expected<void, std::string> replace_keeping_owner(const std::filesystem::path& path,
                                                       std::string_view content) {
  // A link is followed, as a plain write would: the file it names is replaced.
  struct stat info {};
  // A missing file is an error here, so this never creates one.
  if (stat(path.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(os_error_text(EINVAL));
  return as_text(replace_file_atomically(path, content, {.keep_owner = true}));
}

std::expected<std::filesystem::path, std::string> private_runtime_dir(
    const std::filesystem::path& temp_root) {
  std::filesystem::path folder = temp_root / fmt::format("quelvarin-runtime-{}", geteuid());
  // An existing name is accepted only for now; the checks below decide whether it can be used.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(os_error_text(errno));
  }
  struct stat info {};
  // With lstat a link shows up as a link, fails the folder test and leads to the fresh folder.
  if (lstat(folder.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    // Someone else holds the name (in a shared temporary folder anyone may create it first):
    // take a fresh private folder instead of refusing to start.
    std::string pattern = folder.string() + "-XXXXXX";
    // mkdtemp creates the folder with mode 0700 and writes the chosen name into `pattern`, which
    // is then the path to return.
    if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(os_error_text(errno));
    return std::filesystem::path(pattern);
  }
  // Any group or other bit calls for the change: 0755 & 077 is 055, while 0700 & 077 is 0 and
  // needs none.
  if ((info.st_mode & 077) != 0 && chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(os_error_text(errno));
  }
  return folder;
}

std::expected<std::filesystem::path, std::string> root_runtime_dir() {
  std::filesystem::path folder(kRootRuntimeDir);
  std::filesystem::path parent = folder.parent_path();
  // The parent comes first because mkdir makes one level only.
  for (const auto& [path, mode] : {std::pair{parent, 0755}, std::pair{folder, 0700}}) {
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return std::unexpected(os_error_text(errno));
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return std::unexpected(os_error_text(errno));
    // Kind and owner are settled before chmod, which would follow a link.
    if (!S_ISDIR(info.st_mode) || info.st_uid != 0) return std::unexpected(os_error_text(EPERM));
    // The mode given to mkdir is cut by the umask: with 077 the parent would come out as 0700, and
    // this restores 0755.
    if ((info.st_mode & 07777) != static_cast<mode_t>(mode) &&
        chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      return std::unexpected(os_error_text(errno));
    }
  }
  if (!only_root_can_change(folder)) return std::unexpected(os_error_text(EPERM));
  return folder;
}

// `name` must be relative, since joining an absolute path would discard `folder`.
std::expected<void, std::string> write_private_file(const std::filesystem::path& folder,
                                                    std::string_view name,
                                                    std::string_view content) {
  return as_text(
      replace_file_atomically(folder / name, content, {.new_file_mode = 0600, .keep_mode = false}));
}

}  // namespace quelvarin::wrapper
