// The record types the query panel may ask for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quelvarin::network {

// The type number of an accepted name (in capitals; "*" is ANY); none for anything else.
std::optional<std::uint16_t> accepted_record_type(std::string_view name);

// The accepted name of a type number, for types the DNS library has no name for.
std::optional<std::string_view> accepted_record_type_name(std::uint16_t type);

}  // namespace quelvarin::network
