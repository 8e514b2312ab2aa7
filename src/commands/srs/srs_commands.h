// The rule-set commands of the rules page.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json_text.h"

namespace quelvarin::srs {

// The rule set's entries as the page reads them, as JSON text (a large rule set lists into
// megabytes). Runs on the caller's thread: the dispatcher already runs it on the blocking pool.
std::expected<JsonText, std::string> srs_list_provider(std::string_view working_dir,
                                                       std::string_view config_path,
                                                       std::string_view singbox_path,
                                                       std::string_view tag);
// The listing's work, with its error texts.
std::expected<JsonText, std::string> srs_lookup_task(std::string_view working_dir,
                                                     std::string_view config_path,
                                                     std::string_view singbox_path,
                                                     std::string_view tag);

std::expected<bool, std::string> srs_match_provider(std::string_view working_dir,
                                                    std::string_view config_path,
                                                    std::string_view singbox_path,
                                                    std::string_view tag, std::string_view query);

std::expected<bool, std::string> srs_match(std::string_view path, std::string_view query);

// Matching keeps a few decoded rule sets, each while its file keeps the same device, inode, size
// and modification time. How many sets matching has decoded so far, and forgetting them all.
std::uint64_t decoded_rule_set_count();
void forget_decoded_rule_sets();

}  // namespace quelvarin::srs
