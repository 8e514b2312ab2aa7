#include "commands/srs/srs_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>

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

// The range a listing's text is written into, kept between listings with its pages: a fresh
// range takes its pages from the system as the text is written and gives them back when the
// text is dropped, and in a virtual machine those steps cost more than writing the text. The
// pages of up to kResident bytes are kept, so that an idle window keeps little, and the next
// text is written over the last (reuse()); one range is kept, and a listing that finds none
// (another listing has it) takes a fresh one.
class SpareTextRange {
 public:
  static constexpr std::size_t kResident = std::size_t{4} << 20;

  struct Range {
    ReservedBuffer text;
    // Its first `mapped` bytes are mapped.
    std::size_t mapped = 0;
  };

  static SpareTextRange& instance() {
    // Never destroyed: a text may be dropped after the statics are.
    static SpareTextRange* const spare = new SpareTextRange;
    return *spare;
  }

  Range take() {
    {
      std::lock_guard lock(mutex_);
      if (kept_) {
        kept_ = false;
        return {std::move(range_.text), range_.mapped};
      }
    }
    return {ReservedBuffer(kListingTextRoom), 0};
  }

  // The recycler of the listing's texts.
  static void give(ReservedBuffer&& text) noexcept {
    const std::size_t mapped = std::min(text.size(), kResident);
    text.reuse();
    text.keep_pages(kResident);
    SpareTextRange& spare = instance();
    try {
      std::lock_guard lock(spare.mutex_);
      if (spare.kept_) return;
      spare.range_ = {std::move(text), mapped};
      spare.kept_ = true;
    } catch (const std::system_error&) {
      // Not kept: the range goes back to the system with `text`.
    }
  }

 private:
  std::mutex mutex_;
  bool kept_ = false;
  Range range_;
};

// The file is read into the text's range, and once inflated, the text is written over it: while
// the listing runs, it holds the body and the text, and the text's first pages are the file's,
// already mapped.
std::expected<JsonText, std::string> list_file(const fs::path& path) {
  auto [file, mapped] = SpareTextRange::instance().take();
  if (auto read = read_whole_file_into(path, file, mapped); !read) {
    return std::unexpected(read_error(path, read.error()));
  }
  auto body = open_srs_body(
      {reinterpret_cast<const std::uint8_t*>(file.view().data()), file.view().size()});
  if (!body) return std::unexpected(std::move(body.error()));
  mapped = std::max(mapped, file.size());
  file.reuse();
  return list_srs_body_text(*body, std::move(file), mapped, &SpareTextRange::give);
}

// A rule set the cache store holds, the same way from its bytes there.
std::expected<JsonText, std::string> list_bytes(std::span<const std::uint8_t> rule_set) {
  auto body = open_srs_body(rule_set);
  if (!body) return std::unexpected(std::move(body.error()));
  auto [text, mapped] = SpareTextRange::instance().take();
  return list_srs_body_text(*body, std::move(text), mapped, &SpareTextRange::give);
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
    if (rule_set) return list_bytes(*rule_set);
    first_error = std::move(rule_set.error());
  }
  if (auto local = local_rule_set(working_dir, config_path, singbox_path, tag)) {
    return list_file(*local);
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
