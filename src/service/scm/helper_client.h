// The application's only client of the privileged daemon: one request per connection, one JSON
// line each way, the daemon's token read afresh for every request.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

namespace quelvarin::scm {

// Carries one request to the daemon. Adds the token to every request but a ping. Succeeds with
// the whole reply object when its `ok` is true; otherwise fails with the text to show the user.
std::expected<nlohmann::json, std::string> helper_request(const nlohmann::json& request);

// True only when the daemon answers a ping with `ok` true. Never fails: a failure becomes false
// and one "[scm]" line on standard error.
bool helper_ping();

namespace detail {

// Where the daemon is reached. The shipped program only ever uses the fixed system paths;
// tests point a client at a daemon of their own.
struct HelperEndpoint {
  std::string socket_path;
  std::string token_path;
  std::chrono::seconds receive_timeout{30};
  std::chrono::seconds send_timeout{5};
};

const HelperEndpoint& system_endpoint();

std::expected<nlohmann::json, std::string> helper_request_at(const HelperEndpoint& endpoint,
                                                             const nlohmann::json& request);
bool helper_ping_at(const HelperEndpoint& endpoint);

}  // namespace detail

}  // namespace quelvarin::scm
