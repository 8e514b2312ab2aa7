// The daemon's side of the wire (the contract shared with the application, its requests and
// replies, is in common/helper_protocol.h): reading a request line, the token check. Everything
// here is pure, so the request table can be tested without a socket.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/helper_protocol.h"

namespace quelvarin::helper {

// Parses one request line; the error is the reader's description with its position, in the
// form "<description> at line L column C" (a line that is no JSON at all: "expected value ...").
std::expected<nlohmann::json, std::string> parse_request_json(std::string_view line);

// Compares in time that does not depend on where the first difference lies. An empty stored
// token never matches: a daemon that has no token yet accepts nobody.
bool token_matches(std::string_view given, std::string_view stored);

}  // namespace quelvarin::helper
