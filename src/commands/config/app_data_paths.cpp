#include "commands/config/app_data_paths.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "common/app_data_dir.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace quelvarin::config {
namespace {

namespace fs = std::filesystem;

// Anything that answers the status query counts as existing, even a plain file: writing into
// it fails later with the system's own reason.
std::expected<void, std::string> ensure_folder(const fs::path& folder, std::string_view failure) {
  struct stat info {};
  if (stat(folder.c_str(), &info) == 0) return {};
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return std::unexpected(fmt::format("{}: {}", failure, os_error_text(error.value())));
  return {};
}

std::expected<fs::path, std::string> data_dir() {
  auto dir = app_data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to get app data dir: {}", dir.error()));
  return *dir;
}

}  // namespace

bool is_valid_profile_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string path_to_string(const fs::path& path) {
  return utf8_lossy(path.native());
}

std::expected<fs::path, std::string> remote_config_dir() {
  auto base = data_dir();
  if (!base) return base;
  fs::path folder = *base / kRemoteConfigFolder;
  if (auto made = ensure_folder(folder, "Failed to create remote config dir"); !made) {
    return std::unexpected(made.error());
  }
  return folder;
}

std::expected<fs::path, std::string> running_config_path() {
  auto base = data_dir();
  if (!base) return base;
  if (auto made = ensure_folder(*base, "Failed to create app data dir"); !made) {
    return std::unexpected(made.error());
  }
  return *base / kRunningConfigName;
}

std::expected<std::string, std::string> get_remote_config_dir() {
  auto folder = remote_config_dir();
  if (!folder) return std::unexpected(folder.error());
  return path_to_string(*folder);
}

std::expected<std::string, std::string> get_remote_config_path(std::string_view profile_id) {
  // The id becomes a file name; anything beyond this alphabet ("/", "..", a NUL) could name a
  // file outside the folder, which the page would then overwrite or delete.
  if (!is_valid_profile_id(profile_id)) {
    return std::unexpected(fmt::format("Invalid profile id: {}", utf8_lossy(profile_id)));
  }
  auto folder = remote_config_dir();
  if (!folder) return std::unexpected(folder.error());
  return path_to_string(*folder / fmt::format("{}.json", profile_id));
}

std::expected<std::string, std::string> get_running_config_path() {
  auto path = running_config_path();
  if (!path) return std::unexpected(path.error());
  return path_to_string(*path);
}

}  // namespace quelvarin::config
