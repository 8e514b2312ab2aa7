// A rule set that the core keeps in its cache store: the "rule_set" bucket holds, under each
// tag, a `SavedBinary` value that wraps the rule set's bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "commands/srs/srs_cursor.h"

namespace quelvarin::srs {

// The rule-set bytes inside a SavedBinary value (a view into it).
SrsResult<std::span<const std::uint8_t>> decode_saved_binary(std::span<const std::uint8_t> value);

// The failures read differently for the listing and for the matcher; the listing also insists
// on the "SRS" magic.
SrsResult<std::span<const std::uint8_t>> read_cached_rule_set(std::span<const std::uint8_t> file,
                                                              std::string_view tag,
                                                              bool for_listing);

}  // namespace quelvarin::srs
