/*
 * Searches a folder tree for the core's executable and a configuration file and reports both paths
 * for the page. detect_runtime_files wraps the task to turn exceptions into error texts; the task
 * settles the base folder and starts the recursive find_runtime_files. One RuntimeSlots object is
 * shared by the whole recursion: each level fills empty slots and stops once both are set. Finding
 * nothing is a normal result with found false, not an error.
 */
#include "commands/binary/runtime_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <vector>

#include <fmt/format.h>

#include "commands/binary/working_dir.h"
#include "commands/config/app_data_paths.h"
#include "common/os_error.h"
#include "common/utf8.h"

namespace quelvarin::binary {
namespace {

namespace fs = std::filesystem;

// Changes only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

nlohmann::ordered_json to_json(const RuntimeFiles& files) {
  nlohmann::ordered_json out;
  out["baseDir"] = files.base_dir;
  // A missing path is written as null, so the key is present in either case.
  out["singboxPath"] = files.singbox_path ? nlohmann::ordered_json(*files.singbox_path) : nullptr;
  out["configPath"] = files.config_path ? nlohmann::ordered_json(*files.config_path) : nullptr;
  out["found"] = files.found;
  return out;
}

bool is_config_name(std::string_view name) {
  return is_valid_utf8(name) && ascii_lower(name) == "config.json";
}

bool is_core_name(std::string_view name) {
  if (!is_valid_utf8(name)) return false;
  std::string lower = ascii_lower(name);
  return lower == "sing-box" || lower == "singbox" || lower == "sing-box.exe" ||
         lower == "singbox.exe";
}

std::expected<void, std::string> find_runtime_files(const fs::path& folder, int depth,
                                                    RuntimeSlots& slots) {
  // The base is depth 0, so folders at depth 8 are still listed and a call at depth 9 returns
  // success without opening anything.
  if (depth > kMaxSearchDepth || slots.full()) return {};

  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) {
    return std::unexpected(fmt::format("Failed to read directory {}: {}",
                                       config::path_to_string(folder), os_error_text(errno)));
  }
  struct Entry {
    std::string name;
    unsigned char type;
  };
  // Names are copied because the next readdir may overwrite the entry, and the whole list is
  // needed for sorting.
  std::vector<Entry> entries;
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir.get());
    if (entry == nullptr) break;  // the end, or an entry that cannot be read: the rest is skipped
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({std::string(name), entry->d_type});
  }
  // Closed before the recursion, so a deep search holds one directory open at a time instead of
  // one for each level.
  dir.reset();
  // Byte order of the names, which is the path order of the entries of one folder.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  // Files and folders share one sequence, so a folder sorting earlier is searched first:
  // "a/config.json" wins over "config.json" in the same parent, since "a" comes before
  // "config.json".
  for (const Entry& entry : entries) {
    if (slots.full()) return {};
    fs::path path = folder / entry.name;
    // The listing tells plain files and folders apart already; only links (followed) and
    // entries of unknown kind need the status query.
    bool is_file = entry.type == DT_REG;
    bool is_folder = entry.type == DT_DIR;
    // stat follows the link, so a link to a file or folder is treated as its target, while the
    // path kept is that of the link.
    if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
      struct stat info {};
      if (stat(path.c_str(), &info) != 0) continue;  // a broken link
      is_file = S_ISREG(info.st_mode);
      is_folder = S_ISDIR(info.st_mode);
    }
    if (is_file) {
      // A slot already filled is left alone, so the first match in search order stays.
      if (!slots.config && is_config_name(entry.name)) slots.config = path;
      if (!slots.core && is_core_name(entry.name)) slots.core = path;
    } else if (is_folder) {
      // Links to folders are followed; a link cycle ends at the depth limit.
      if (auto found = find_runtime_files(path, depth + 1, slots); !found) return found;
    }
  }
  return {};
}

std::expected<RuntimeFiles, std::string> detect_runtime_files_task(
    const std::optional<std::string>& base_dir) {
  fs::path base;
  // Blank text counts as not given and falls back to the current folder; a named folder that is
  // unusable ends the task.
  if (auto given = given_folder(base_dir)) {
    auto folder = existing_folder(*given);
    if (!folder) return std::unexpected(folder.error());
    base = *folder;
  } else {
    auto folder = current_folder();
    if (!folder) return std::unexpected(folder.error());
    base = *folder;
  }
  // With a null buffer realpath allocates the result, which must be freed here. On failure the
  // base stays as it was and the search still runs.
  if (char* resolved = realpath(base.c_str(), nullptr)) {
    base = resolved;
    std::free(resolved);
  }

  RuntimeSlots slots;
  if (auto searched = find_runtime_files(base, 0, slots); !searched) {
    return std::unexpected(searched.error());
  }
  RuntimeFiles files;
  files.base_dir = config::path_to_string(base);
  if (slots.core) files.singbox_path = config::path_to_string(*slots.core);
  if (slots.config) files.config_path = config::path_to_string(*slots.config);
  // True only with both slots filled; a single path found is still reported beside found = false.
  files.found = slots.full();
  return files;
}

std::expected<RuntimeFiles, std::string> detect_runtime_files(
    const std::optional<std::string>& base_dir) {
  // Catches what the task throws, such as a failed allocation; its ordinary errors come back as
  // values and pass through unchanged.
  try {
    return detect_runtime_files_task(base_dir);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to run detection task: {}", e.what()));
  }
}

}  // namespace quelvarin::binary
