/*
 * Judges the paths of an install request and hands back a refusal, or a path with its links
 * resolved. The field and name checks look at the text alone; the log folder and the executable
 * are looked up in the file system. resolved_error_log ends its result in kErrorLogName whatever
 * name was given, so error_log_name_refusal has to be asked as well.
 */
#include "install_checks.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "helper_paths.h"

namespace quelvarin::helper {
namespace {

std::optional<std::filesystem::path> real_path(const char* path) {
  char resolved[PATH_MAX];
  if (realpath(path, resolved) == nullptr) return std::nullopt;
  return std::filesystem::path(resolved);
}

std::string_view file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<std::string> path_field_refusal(std::string_view field, std::string_view value) {
  // Unsigned, so that UTF-8 bytes from 0x80 up pass; as negative chars they would count as below
  // 0x20.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return fmt::format("invalid {}: control character in path", field);
  }
  if (!value.starts_with('/')) return fmt::format("invalid {}: not an absolute path", field);
  return std::nullopt;
}

std::optional<std::string> error_log_name_refusal(std::string_view error_log) {
  if (file_name(error_log) != kErrorLogName) {
    return fmt::format("invalid error_log: the file must be named {}", kErrorLogName);
  }
  return std::nullopt;
}

std::expected<std::string, std::string> resolved_error_log(std::string_view error_log,
                                                           uid_t caller_uid) {
  const std::string kMissing =
      "invalid error_log: its folder must exist and belong to the caller or root";
  const std::string kNotOwn = "invalid error_log: its folder must belong to the caller";
  const std::string kShared = "invalid error_log: its folder must not be writable by other users";
  auto slash = error_log.rfind('/');
  // "/Users/a/x.log" gives "/Users/a"; "/x.log" has its slash at 0 and gives "/".
  std::string folder = slash == 0 || slash == std::string_view::npos
                           ? std::string("/")
                           : std::string(error_log.substr(0, slash));
  auto resolved = real_path(folder.c_str());
  if (!resolved) return std::unexpected(kMissing);

  std::filesystem::path walked = "/";
  std::vector<std::filesystem::path> chain{walked};
  // For /Users/a the chain is /, /Users, /Users/a. The folders above count too, since whoever can
  // write to one of them could swap what lies below.
  for (const auto& part : resolved->relative_path()) chain.push_back(walked /= part);
  for (std::size_t i = 0; i < chain.size(); ++i) {
    struct stat info {};
    // lstat, not stat: a link put in place after the path was resolved is no directory and is
    // refused.
    if (lstat(chain[i].c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_uid != caller_uid && info.st_uid != 0)) {
      return std::unexpected(kMissing);
    }
    bool last = i + 1 == chain.size();
    // The log lies in a folder of the caller's own: a folder of root's (/etc, /var/log) is no
    // place the user may name for it.
    if (last && info.st_uid != caller_uid) return std::unexpected(kNotOwn);
    bool shared = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // In a sticky folder users cannot rename or remove entries of others, so the next folder of
    // the chain stays in place.
    bool sticky_root = (info.st_mode & S_ISVTX) != 0 && info.st_uid == 0;
    if (shared && (last || !sticky_root)) return std::unexpected(kShared);
  }
  return (*resolved / kErrorLogName).string();
}

std::optional<std::filesystem::path> accepted_app_executable(
    std::string_view exe_path, const std::optional<std::filesystem::path>& bundled) {
  if (!bundled) return std::nullopt;
  auto requested = real_path(std::string(exe_path).c_str());
  // `bundled` is compared as it stands, so it must already be a real path to match.
  if (!requested || *requested != *bundled) return std::nullopt;
  return requested;
}

}  // namespace quelvarin::helper
