// Where a rule set named by its tag is found: the core's cache store near the core's folders, a
// local rule set of the core's configuration, or a ".srs" file found by name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelvarin::srs {

// The existing folders among the working folder, the configuration file's folder and the core
// executable's folder, in that order and without duplicates.
std::vector<std::filesystem::path> rule_set_base_dirs(std::string_view working_dir,
                                                      std::string_view config_path,
                                                      std::string_view core_path);

// A "cache.db" in a base folder, else in a folder directly below one.
std::optional<std::filesystem::path> find_cache_db(std::string_view working_dir,
                                                   std::string_view config_path,
                                                   std::string_view core_path);

// The file of the configuration's local binary rule set with this tag.
std::optional<std::filesystem::path> local_rule_set_path(std::string_view working_dir,
                                                         std::string_view config_path,
                                                         std::string_view tag);

// Trimmed and ASCII-lower-cased; an empty or repeated stem is not added.
void add_srs_stem(std::vector<std::string>& stems, std::string_view candidate);

// A "<stem>.srs" file up to 8 folder levels below the base folders.
std::optional<std::filesystem::path> find_srs_file(std::string_view working_dir,
                                                   std::string_view config_path,
                                                   std::string_view core_path,
                                                   std::string_view tag);

// Two paths that differ only in repeated or trailing separators or inner "." components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quelvarin::srs
