#include "commands/srs/rule_set_locator.h"

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/bounded_json.h"
#include "common/core_interface.h"
#include "common/read_file.h"
#include "common/utf8.h"
#include "common/whitespace.h"

namespace quelvarin::srs {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLocalType = "local";
constexpr std::string_view kBinaryFormat = "binary";
// Folders below a base folder that the file search still lists.
constexpr int kMaxSearchDepth = 7;

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool folder_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.push_back("/");
  bool first = true;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty()) continue;
    // A leading "." of a relative path is kept; any other "." says nothing.
    if (part == "." && !(first && out.empty())) continue;
    out.push_back(part);
    first = false;
  }
  return out;
}

void add_unique(std::vector<fs::path>& list, fs::path path) {
  for (const fs::path& existing : list) {
    if (same_path(existing, path)) return;
  }
  list.push_back(std::move(path));
}

// Extension and stem as the core's platform splits a file name: at the last ".", unless that
// "." begins the name.
std::pair<std::string, std::optional<std::string>> split_file_name(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// A local rule set in binary format that the configuration names: its tag ("" when it has none)
// and its path, as written there.
struct LocalRuleSet {
  std::string tag;
  std::string path;
};

// The local binary rule sets a configuration text names, in its order; none for a text that is
// not a JSON object of valid UTF-8.
std::vector<LocalRuleSet> local_rule_sets(const std::string& text) {
  namespace member = core::member;
  std::vector<LocalRuleSet> out;
  if (!is_valid_utf8(text)) return out;
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return out;
  const nlohmann::json& config = *parsed;
  auto route = config.find(member::kRoute);
  if (route == config.end() || !route->is_object()) return out;
  auto rule_sets = route->find(member::kRuleSet);
  if (rule_sets == route->end() || !rule_sets->is_array()) return out;

  auto string_member = [](const nlohmann::json& object,
                          std::string_view key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const nlohmann::json& element : *rule_sets) {
    if (!element.is_object()) continue;
    if (string_member(element, member::kType) != kLocalType) continue;
    std::string path = string_member(element, member::kPath).value_or("");
    if (path.empty()) continue;
    const auto format = string_member(element, member::kFormat);
    if (format && !format->empty() && *format != kBinaryFormat) continue;
    out.push_back({string_member(element, member::kTag).value_or(""), std::move(path)});
  }
  return out;
}

// The last configuration read for its rule sets, with what it names: the rules page asks for one
// rule set after another of the same configuration, which is read every time (it may have
// changed since) but parsed again only when its text differs from the last one's. A text over
// kKeptText is not kept (an idle window would hold it), and is parsed each time.
class ConfiguredRuleSets {
 public:
  using Sets = std::shared_ptr<const std::vector<LocalRuleSet>>;
  static constexpr std::size_t kKeptText = std::size_t{1} << 20;

  Sets of(std::string_view config_path, std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (sets_ && path_ == config_path && text_ == text) return sets_;
    }
    Sets sets = std::make_shared<const std::vector<LocalRuleSet>>(local_rule_sets(text));
    if (text.size() > kKeptText) return sets;
    std::lock_guard lock(mutex_);
    path_ = config_path;
    text_ = std::move(text);
    sets_ = sets;
    return sets;
  }

 private:
  std::mutex mutex_;
  std::string path_;
  std::string text_;
  Sets sets_;
};

ConfiguredRuleSets& configured_rule_sets() {
  // Never destroyed: a command may still run while the process exits.
  static ConfiguredRuleSets* const kept = new ConfiguredRuleSets;
  return *kept;
}

bool matches_stem(const fs::path& path, const std::vector<std::string>& stems) {
  auto [stem, extension] = split_file_name(path.filename().string());
  if (!extension || !is_valid_utf8(*extension) || ascii_lower(*extension) != "srs") return false;
  if (!is_valid_utf8(stem)) return false;
  const std::string lowered = ascii_lower(stem);
  for (const std::string& wanted : stems) {
    if (wanted == lowered) return true;
  }
  return false;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return a.native() == b.native() || components(a.native()) == components(b.native());
}

std::vector<fs::path> rule_set_base_dirs(std::string_view working_dir, std::string_view config_path,
                                         std::string_view core_path) {
  std::vector<fs::path> out;
  for (std::string_view text : {working_dir, config_path, core_path}) {
    if (text.empty()) continue;
    fs::path path(text);
    if (regular_file_at(path)) {
      path = path.parent_path();
      if (path.empty()) continue;
    }
    if (!folder_at(path)) continue;
    add_unique(out, std::move(path));
  }
  return out;
}

std::optional<fs::path> find_cache_db(std::string_view working_dir, std::string_view config_path,
                                      std::string_view core_path) {
  const auto bases = rule_set_base_dirs(working_dir, config_path, core_path);
  for (const fs::path& base : bases) {
    if (fs::path candidate = base / "cache.db"; regular_file_at(candidate)) return candidate;
  }
  for (const fs::path& base : bases) {
    // Listed with the C library's own calls: two calls to the system fewer than a
    // directory_iterator makes to open a folder.
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(base.c_str()), &closedir);
    if (!listing) continue;
    while (const dirent* entry = readdir(listing.get())) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The entry's type as the listing gave it where it can (a link is still followed): no
      // call to the system for each file beside the folders.
      const unsigned char type = entry->d_type;
      if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
      const fs::path folder = base / name;
      if (type != DT_DIR && !folder_at(folder)) continue;
      if (fs::path candidate = folder / "cache.db"; regular_file_at(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<fs::path> local_rule_set_path(std::string_view working_dir,
                                            std::string_view config_path, std::string_view tag) {
  // read_file() refuses what is not a regular file before opening it.
  if (config_path.empty()) return std::nullopt;
  auto text = read_file(fs::path(config_path));
  if (!text) return std::nullopt;
  const auto rule_sets = configured_rule_sets().of(config_path, std::move(*text));

  std::vector<fs::path> bases{fs::path(config_path).parent_path()};
  if (!working_dir.empty() && !same_path(bases[0], fs::path(working_dir))) {
    bases.emplace_back(working_dir);
  }
  for (const LocalRuleSet& rule_set : *rule_sets) {
    if (rule_set.tag != tag) continue;
    const std::string& path = rule_set.path;
    std::vector<fs::path> candidates;
    if (path.starts_with('/')) {
      candidates.emplace_back(path);
    } else {
      for (const fs::path& base : bases) candidates.push_back(base / path);
    }
    for (const fs::path& candidate : candidates) {
      if (regular_file_at(candidate)) return candidate;
      const std::string name = candidate.filename().string();
      if (name.find('.', 1) == std::string::npos) {
        fs::path with_extension(candidate.native() + ".srs");
        if (regular_file_at(with_extension)) return with_extension;
      }
    }
  }
  return std::nullopt;
}

void add_srs_stem(std::vector<std::string>& stems, std::string_view candidate) {
  std::string stem = ascii_lower(std::string(trim_whitespace(candidate)));
  if (stem.empty()) return;
  for (const std::string& existing : stems) {
    if (existing == stem) return;
  }
  stems.push_back(std::move(stem));
}

std::optional<fs::path> find_srs_file(std::string_view working_dir, std::string_view config_path,
                                      std::string_view core_path, std::string_view tag) {
  std::vector<std::string> stems;
  add_srs_stem(stems, tag);
  for (std::string_view suffix : {"-domain", "-ip", "-filter", "-cidr", "-geoip", "-geosite"}) {
    if (tag.ends_with(suffix)) add_srs_stem(stems, tag.substr(0, tag.size() - suffix.size()));
  }
  if (std::size_t dash = tag.rfind('-'); dash != std::string_view::npos) {
    add_srs_stem(stems, tag.substr(0, dash));
  }

  std::vector<std::pair<fs::path, int>> stack;
  for (fs::path& base : rule_set_base_dirs(working_dir, config_path, core_path)) {
    stack.emplace_back(std::move(base), 0);
  }
  // Symbolic links can make a folder its own descendant; a folder is listed again only when it
  // is met nearer to a base folder than before, so the walk stays bounded.
  std::map<std::pair<dev_t, ino_t>, int> listed_at;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
      auto [it, inserted] = listed_at.try_emplace({st.st_dev, st.st_ino}, depth);
      if (!inserted) {
        if (it->second <= depth) continue;
        it->second = depth;
      }
    }
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& entry = it->path();
      if (regular_file_at(entry)) {
        if (matches_stem(entry, stems)) return entry;
      } else if (depth <= kMaxSearchDepth && folder_at(entry)) {
        stack.emplace_back(entry, depth + 1);
      }
    }
  }
  return std::nullopt;
}

}  // namespace quelvarin::srs
