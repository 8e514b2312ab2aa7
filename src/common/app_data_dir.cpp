/*
 * Finds the user's home folder, the application's data folder beneath it and the folder for
 * temporary files. Environment values are taken as they stand, without checking that the folder
 * exists.
 */
#include "common/app_data_dir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quelvarin {

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  // sysconf gives -1 when the system states no limit; 16384 bytes serve then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with found still null means no such user, so both are tested. The strings in
  // entry point into buffer, and the returned path copies them.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::unexpected("No home directory found");
}

std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier) {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / "Library" / "Application Support" / identifier;
}

std::filesystem::path temp_root() {
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') {
    return tmpdir;
  }
  return "/tmp";
}

}  // namespace quelvarin
