// The page's HTTP probes: downloading a document and measuring HTTP latency, both through the
// client of `build_http_client` and its proxy choice.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace quelvarin::network {

// The body of a GET, whatever the status, decoded as UTF-8 with invalid bytes replaced.
std::expected<std::string, std::string> fetch_url(const std::string& url);

// The mean time in milliseconds of `count` HEAD requests made one after another (5 s each at
// most); failed attempts are left out, and "timeout" when none succeeded.
std::expected<double, std::string> http_ping(const std::string& url, std::uint32_t count);

}  // namespace quelvarin::network
