// The page's HTTP probes: downloading a document and measuring HTTP latency, both through the
// client of `build_http_client` and its proxy choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "commands/network/http_client.h"

namespace quelvarin::network {

// The body of a GET answered with a success status (2xx, after redirects), decoded as UTF-8
// with invalid bytes replaced. Any other status is an error "HTTP <status>": an error page or a
// JSON error answer is no document, and taking it for one would replace a good configuration. A
// dead or stalled server and a body beyond the cap end the call with an error (`limits`).
std::expected<std::string, std::string> fetch_url(const std::string& url,
                                                  const HttpLimits& limits = {});

struct PingTimings {
  // One attempt, from sending to the response head.
  std::chrono::milliseconds attempt{5'000};
  // All attempts of one call together: no attempt starts after it, and the last one is cut to
  // what remains, so even the largest count against a silent server ends.
  std::chrono::milliseconds total{30'000};
};

// The mean time in milliseconds of up to `count` HEAD requests made one after another within
// `timings`; failed attempts are left out, and "timeout" when none succeeded.
std::expected<double, std::string> http_ping(const std::string& url, std::uint32_t count,
                                             const PingTimings& timings = {});

}  // namespace quelvarin::network
