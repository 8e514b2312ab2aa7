/*
 * Maps a service name to its folder and parameter file, stores the parameters there as JSON, and
 * works out where the service's error log belongs. The log's place is not stored: locate_error_log
 * reads the parameters back, picks a base folder from them and searches it, so the answer follows
 * what is on disk at that moment. Parameters must therefore be written before the log is located,
 * as install_service does. Unreadable parameters do not stop the search; they only move its base
 * to the program's own folder.
 */
#include "service/scm/service_params.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/bounded_json.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "common/helper_protocol.h"
#include "common/whitespace.h"
#include "platform/current_exe.h"
#include "service/scm/text_file.h"

namespace quelvarin::scm {
namespace {

using helper::kErrorLogName;

std::string home_or_tmp() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || !is_valid_utf8(home)) return "/tmp";
  return home;
}

bool is_existing_dir(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts as a folder; a path that cannot be
  // examined counts as none.
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string member_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  // The type is tested first because get<std::string>() throws on a number or null.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Folds ASCII letters only, and expects `word` in lower case: "LOGS" matches "logs", "log2" fails
// on its length.
bool is_log_name(std::string_view name) {
  auto equals_folded = [&](std::string_view word) {
    if (name.size() != word.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  return equals_folded("log") || equals_folded("logs");
}

// The first existing folder wins: the working folder, the configuration's folder, the core's
// folder. A bare "config.json" has an empty parent and is passed over. The program's folder comes
// last, and the result is empty only when that is unknown too.
std::filesystem::path error_log_base(std::string_view service_name) {
  if (auto params = read_service_params(service_name)) {
    std::string working = std::string(trim_whitespace(params->working_dir));
    if (!working.empty() && is_existing_dir(working)) return working;
    for (const std::string* file : {&params->config_path, &params->singbox_path}) {
      std::filesystem::path parent =
          std::filesystem::path(std::string(trim_whitespace(*file))).parent_path();
      if (!parent.empty() && is_existing_dir(parent)) return parent;
    }
  }
  if (auto exe = platform::current_exe_path()) return exe->parent_path();
  return {};
}

}  // namespace

std::filesystem::path service_app_data_dir() {
  return std::filesystem::path(home_or_tmp()) / "Library/Application Support/quelvarin";
}

std::filesystem::path service_data_dir(std::string_view service_name) {
  // The name must have passed service_name_refusal: joining an absolute path with / would discard
  // the data folder on its left.
  return service_app_data_dir() / service_name;
}

std::filesystem::path service_params_path(std::string_view service_name) {
  return service_data_dir(service_name) / "params.json";
}

std::string helper_running_config_path() {
  return (std::filesystem::path(home_or_tmp()) /
          "Library/Application Support/quelvarin/running-config.json")
      .string();
}

std::string format_service_params(const ServiceParams& params) {
  nlohmann::json object{{"singbox_path", params.singbox_path},
                        {"config_path", params.config_path},
                        {"working_dir", params.working_dir}};
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, std::string> write_service_params(std::string_view service_name,
                                                      const ServiceParams& params) {
  auto written =
      replace_file_atomically(service_params_path(service_name), format_service_params(params));
  if (!written) return std::unexpected(os_error_text(written.error()));
  return {};
}

std::expected<ServiceParams, std::string> parse_service_params(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return std::unexpected(fmt::format("解析参数失败: {}", parsed.error()));
  const nlohmann::json& value = *parsed;
  // Valid JSON of another kind, such as [] or 5, reads as three empty members, not as an error.
  if (!value.is_object()) return ServiceParams{};
  return ServiceParams{member_text(value, "singbox_path"), member_text(value, "config_path"),
                       member_text(value, "working_dir")};
}

std::expected<ServiceParams, std::string> read_service_params(std::string_view service_name) {
  if (auto refusal = service_name_refusal(service_name)) return std::unexpected(*refusal);
  auto text = read_text_file(service_params_path(service_name));
  if (!text) return std::unexpected(fmt::format("读取参数失败: {}", text.error()));
  return parse_service_params(*text);
}

std::filesystem::path find_log_dir(const std::filesystem::path& base) {
  // Tried before the walk, so that "logs" right in the base wins over a deeper "a/log".
  for (const char* name : {"log", "logs"}) {
    if (is_existing_dir(base / name)) return base / name;
  }
  // Depth first, most recently found folder first. Folders already seen (by device and inode)
  // are not entered again, so links that loop back end the walk instead of running forever;
  // a tree without such loops is searched exactly as without the guard.
  std::set<std::pair<dev_t, ino_t>> seen;
  // The last folder pushed is entered first. All entries of a folder are looked at before any of
  // its subfolders is entered, unless a match ends the search.
  std::vector<std::filesystem::path> stack{base};
  while (!stack.empty()) {
    std::filesystem::path folder = std::move(stack.back());
    stack.pop_back();
    struct stat folder_info {};
    if (stat(folder.c_str(), &folder_info) != 0 ||
        !seen.emplace(folder_info.st_dev, folder_info.st_ino).second) {
      continue;
    }
    DIR* dir = opendir(folder.c_str());
    // A folder that may not be read is skipped and the walk goes on with the rest.
    if (dir == nullptr) continue;
    while (dirent* entry = readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::filesystem::path child = folder / entry->d_name;
      if (!is_existing_dir(child)) continue;
      // A name that is not UTF-8 cannot match, but its folder is still searched.
      if (is_valid_utf8(name) && is_log_name(name)) {
        // The early return skips the closedir below, so the handle is closed here.
        closedir(dir);
        return child;
      }
      stack.push_back(std::move(child));
    }
    closedir(dir);
  }
  return base;
}

// Only builds the path: the log file itself is neither created nor required to exist.
std::filesystem::path locate_error_log(std::string_view service_name) {
  std::filesystem::path base = error_log_base(service_name);
  if (base.empty()) {
    // No folder at all: relative to the current folder, and nothing to search.
    for (const char* name : {"log", "logs"}) {
      if (is_existing_dir(name)) return std::filesystem::path(name) / kErrorLogName;
    }
    return std::filesystem::path(kErrorLogName);
  }
  return find_log_dir(base) / kErrorLogName;
}

}  // namespace quelvarin::scm
