#include "commands/srs/srs_commands.h"

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "commands/srs/cached_rule_set.h"
#include "commands/srs/recent_decoded_sets.h"
#include "commands/srs/rule_set_locator.h"
#include "commands/srs/srs_body.h"
#include "commands/srs/srs_listing.h"
#include "commands/srs/srs_matching.h"
#include "commands/srs/whole_file.h"
#include "common/os_error.h"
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

// The file is read into a range with the room of the listing's text, and once inflated, the
// text is written over it: while the listing runs, it holds the body and the text, and the
// text's first pages are the file's, already mapped.
std::expected<JsonText, std::string> list_file(ReservedBuffer file) {
  auto body = open_srs_body(
      {reinterpret_cast<const std::uint8_t*>(file.view().data()), file.view().size()});
  if (!body) return std::unexpected(std::move(body.error()));
  const std::size_t mapped = file.size();
  file.clear();
  return list_srs_body_text(*body, std::move(file), mapped);
}

RecentDecodedSets& decoded_rule_sets() {
  static RecentDecodedSets cache;
  return cache;
}

// A match against a rule-set file, through the kept sets.
std::expected<bool, std::string> match_file(const fs::path& path, const SrsQuery& query,
                                            const std::string& read_error_prefix) {
  auto file = open_regular_file(path);
  if (!file) return std::unexpected(fmt::format("{}{}", read_error_prefix, file.error()));
  const FileIdentity identity = file->identity;
  return decoded_rule_sets().match(
      identity, "", query, [&]() -> std::expected<DecodedRuleSet, std::string> {
        auto bytes = read_opened_file(*file);
        if (!bytes) return std::unexpected(fmt::format("{}{}", read_error_prefix, bytes.error()));
        return DecodedRuleSet::open(*bytes);
      });
}

}  // namespace

std::uint64_t decoded_rule_set_count() {
  return decoded_rule_sets().decodes();
}
void forget_decoded_rule_sets() {
  decoded_rule_sets().clear();
}

std::expected<JsonText, std::string> srs_lookup_task(std::string_view working_dir,
                                                     std::string_view config_path,
                                                     std::string_view singbox_path,
                                                     std::string_view tag) {
  std::optional<std::string> first_error;
  if (auto cache = find_cache_db(working_dir, config_path, singbox_path)) {
    auto file = read_whole_file(*cache);
    if (!file) return std::unexpected(read_error(*cache, file.error()));
    auto rule_set = read_cached_rule_set(*file, tag, true);
    if (rule_set) return list_srs_text(*rule_set);
    first_error = std::move(rule_set.error());
  }
  if (auto local = local_rule_set(working_dir, config_path, singbox_path, tag)) {
    auto file = read_whole_file_in_place(*local, kListingTextRoom);
    if (!file) return std::unexpected(read_error(*local, file.error()));
    return list_file(std::move(*file));
  }
  if (first_error)
    return std::unexpected(fmt::format("{}; and local '{}.srs' not found", *first_error, tag));
  return std::unexpected(fmt::format("no cache.db found; and local '{}.srs' not found", tag));
}

std::expected<JsonText, std::string> srs_list_provider(std::string_view working_dir,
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
  const SrsQuery parsed = parse_srs_query(query);
  if (auto cache = find_cache_db(working_dir, config_path, singbox_path)) {
    if (auto file = open_regular_file(*cache); !file) {
      first_error = read_error(*cache, file.error());
    } else {
      // The set is kept per cache store and tag; a store that changes is read afresh.
      const FileIdentity identity = file->identity;
      auto matched = decoded_rule_sets().match(
          identity, tag, parsed, [&]() -> std::expected<DecodedRuleSet, std::string> {
            auto bytes = read_opened_file(*file);
            if (!bytes) return std::unexpected(read_error(*cache, bytes.error()));
            auto rule_set = read_cached_rule_set(*bytes, tag, false);
            if (!rule_set) return std::unexpected(std::move(rule_set.error()));
            return DecodedRuleSet::open(*rule_set);
          });
      if (matched) return *matched;
      first_error = std::move(matched.error());
    }
  }
  if (auto local = local_rule_set(working_dir, config_path, singbox_path, tag)) {
    return match_file(*local, parsed,
                      fmt::format("read '{}': ", utf8_lossy(std::string_view(local->native()))));
  }
  if (first_error) {
    return std::unexpected(
        fmt::format("{}; and local '{}.srs' not found {}", *first_error, tag, kWhere));
  }
  return std::unexpected(
      fmt::format("no cache.db found; and local '{}.srs' not found {}", tag, kWhere));
}

std::expected<bool, std::string> srs_match(std::string_view path, std::string_view query) {
  // A NUL would cut the path short at the system call and read another file.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(fmt::format("read '{}': {}", path, os_error_text(EINVAL)));
  }
  return match_file(fs::path(path), parse_srs_query(query), fmt::format("read '{}': ", path));
}

}  // namespace quelvarin::srs
