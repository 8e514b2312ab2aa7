// The rule-set commands of the rules page.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelvarin::srs {

// The rule set's entries as the page reads them. Runs on the caller's thread: the dispatcher
// already runs it on the blocking pool.
std::expected<nlohmann::ordered_json, std::string> srs_list_provider(std::string_view working_dir,
                                                                     std::string_view config_path,
                                                                     std::string_view singbox_path,
                                                                     std::string_view tag);
// The listing's work, with its error texts.
std::expected<nlohmann::ordered_json, std::string> srs_lookup_task(std::string_view working_dir,
                                                                   std::string_view config_path,
                                                                   std::string_view singbox_path,
                                                                   std::string_view tag);

std::expected<bool, std::string> srs_match_provider(std::string_view working_dir,
                                                    std::string_view config_path,
                                                    std::string_view singbox_path,
                                                    std::string_view tag, std::string_view query);

std::expected<bool, std::string> srs_match(std::string_view path, std::string_view query);

}  // namespace quelvarin::srs
