// The application's only client of the privileged daemon: one request per connection, one JSON
// line each way, the daemon's token read afresh for every request.
#pragma once

#include <chrono>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quelvarin::scm {

// Carries one request to the daemon. Adds the token to every request but a ping. Succeeds with
// the whole reply object when its `ok` is true; otherwise fails with the text to show the user.
std::expected<nlohmann::json, std::string> helper_request(const nlohmann::json& request);

// True only when the daemon answers a ping with its pong. Never fails: a failure becomes false
// and one "[scm]" line on standard error, said once for a run of the same failure (the pages
// ping every few seconds until the service is installed) and again when its text changes or
// after a ping that succeeded.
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

// A line that repeats, said only when it changes. Safe to share between threads.
class ChangedLine {
 public:
  // True when `text` differs from the last text taken (or none was), which it then becomes.
  bool take(std::string_view text);
  // The next text is taken as new, whatever it is.
  void forget();

 private:
  std::mutex mutex_;
  std::optional<std::string> last_;
};

std::expected<nlohmann::json, std::string> helper_request_at(const HelperEndpoint& endpoint,
                                                             const nlohmann::json& request);
// The failure line goes to standard error when `said` takes it.
bool helper_ping_at(const HelperEndpoint& endpoint, ChangedLine& said);

}  // namespace detail

}  // namespace quelvarin::scm
