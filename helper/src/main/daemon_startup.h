// The pieces of the daemon's start-up that decide something: who the caller is and the token.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::helper {

// QUELVARIN_CALLER_UID when valid (parse_caller_uid of the wire contract), else the owner of the
// console, else our own real uid.
uid_t resolve_caller_uid();

// 32 bytes of the system's random source as 64 lowercase hexadecimal digits.
std::expected<std::string, std::string> make_token();

std::string hex_lower(std::string_view bytes);

}  // namespace quelvarin::helper
