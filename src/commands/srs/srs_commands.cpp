#include "commands/srs/srs_commands.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "commands/srs/cached_rule_set.h"
#include "commands/srs/rule_set_locator.h"
#include "commands/srs/srs_listing.h"
#include "commands/srs/srs_matching.h"
#include "commands/srs/whole_file.h"
#include "common/utf8.h"

namespace quelvarin::srs {
namespace fs = std::filesystem;
namespace {

std::string read_error(const fs::path& path, const std::string& error) {
  return fmt::format("read '{}': {}", utf8_lossy(std::string_view(path.native())), error);
}

std::optional<fs::path> local_rule_set(std::string_view working_dir, std::string_view config_path,
                                       std::string_view singbox_path, std::string_view tag) {
  if (auto path = local_rule_set_path(working_dir, config_path, tag)) return path;
  return find_srs_file(working_dir, config_path, singbox_path, tag);
}

std::expected<nlohmann::ordered_json, std::string> list_bytes(std::span<const std::uint8_t> bytes) {
  return list_srs_json(bytes);
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> srs_lookup_task(std::string_view working_dir,
                                                                   std::string_view config_path,
                                                                   std::string_view singbox_path,
                                                                   std::string_view tag) {
  std::optional<std::string> first_error;
  if (auto cache = find_cache_db(working_dir, config_path, singbox_path)) {
    auto file = read_whole_file(*cache);
    if (!file) return std::unexpected(read_error(*cache, file.error()));
    auto rule_set = read_cached_rule_set(*file, tag, true);
    if (rule_set) return list_bytes(*rule_set);
    first_error = std::move(rule_set.error());
  }
  if (auto local = local_rule_set(working_dir, config_path, singbox_path, tag)) {
    auto file = read_whole_file(*local);
    if (!file) return std::unexpected(read_error(*local, file.error()));
    return list_bytes(*file);
  }
  if (first_error)
    return std::unexpected(fmt::format("{}; and local '{}.srs' not found", *first_error, tag));
  return std::unexpected(fmt::format("no cache.db found; and local '{}.srs' not found", tag));
}

std::expected<nlohmann::ordered_json, std::string> srs_list_provider(std::string_view working_dir,
                                                                     std::string_view config_path,
                                                                     std::string_view singbox_path,
                                                                     std::string_view tag) {
  // A failure that escapes the work (memory running out on a huge listing) is answered like a
  // task that could not be joined, never as a crash.
  try {
    return srs_lookup_task(working_dir, config_path, singbox_path, tag);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Task join error: {}", e.what()));
  }
}

std::expected<bool, std::string> srs_match_provider(std::string_view working_dir,
                                                    std::string_view config_path,
                                                    std::string_view singbox_path,
                                                    std::string_view tag, std::string_view query) {
  constexpr std::string_view kWhere = "under configured working/config/sing-box directories";
  std::optional<std::string> first_error;
  if (auto cache = find_cache_db(working_dir, config_path, singbox_path)) {
    if (auto file = read_whole_file(*cache); !file) {
      first_error = read_error(*cache, file.error());
    } else if (auto rule_set = read_cached_rule_set(*file, tag, false); !rule_set) {
      first_error = std::move(rule_set.error());
    } else if (auto matched = match_srs(*rule_set, parse_srs_query(query)); matched) {
      return *matched;
    } else {
      first_error = std::move(matched.error());
    }
  }
  if (auto local = local_rule_set(working_dir, config_path, singbox_path, tag)) {
    auto file = read_whole_file(*local);
    if (!file) return std::unexpected(read_error(*local, file.error()));
    return match_srs(*file, parse_srs_query(query));
  }
  if (first_error) {
    return std::unexpected(
        fmt::format("{}; and local '{}.srs' not found {}", *first_error, tag, kWhere));
  }
  return std::unexpected(
      fmt::format("no cache.db found; and local '{}.srs' not found {}", tag, kWhere));
}

std::expected<bool, std::string> srs_match(std::string_view path, std::string_view query) {
  auto file = read_whole_file(fs::path(path));
  if (!file) return std::unexpected(fmt::format("read '{}': {}", path, file.error()));
  return match_srs(*file, parse_srs_query(query));
}

}  // namespace quelvarin::srs
