// Finds the proxy core's executable and a configuration file inside a working folder, for the
// set-up wizard.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelvarin::binary {

struct RuntimeFiles {
  std::string base_dir;  // the folder searched, canonical when that succeeded
  std::optional<std::string> singbox_path;
  std::optional<std::string> config_path;
  bool found = false;  // both paths found
};

// The record as the page reads it, keys in declared order.
nlohmann::ordered_json to_json(const RuntimeFiles& files);

// Entry names (valid UTF-8 only): "config.json" in any ASCII letter case; the core as
// "sing-box", "singbox", "sing-box.exe" or "singbox.exe" in any ASCII letter case.
bool is_config_name(std::string_view name);
bool is_core_name(std::string_view name);

// Folders below the base down to this depth are listed; deeper ones are never opened.
inline constexpr int kMaxSearchDepth = 8;

struct RuntimeSlots {
  std::optional<std::filesystem::path> core;
  std::optional<std::filesystem::path> config;
  bool full() const { return core && config; }
};

// Depth-first in byte order of names, links followed; fills each slot at most once. A folder
// that cannot be listed ends the whole search with "Failed to read directory {}: {}".
std::expected<void, std::string> find_runtime_files(const std::filesystem::path& folder, int depth,
                                                    RuntimeSlots& slots);

std::expected<RuntimeFiles, std::string> detect_runtime_files_task(
    const std::optional<std::string>& base_dir);

// The command: the task above, with any unexpected failure of it answered as
// "Failed to run detection task: {}".
std::expected<RuntimeFiles, std::string> detect_runtime_files(
    const std::optional<std::string>& base_dir);

}  // namespace quelvarin::binary
