#include "commands/network/http_probes.h"

#include <chrono>

#include "commands/network/http_client.h"
#include "common/utf8.h"

namespace quelvarin::network {

constexpr std::chrono::seconds kPingTimeout{5};

std::expected<std::string, std::string> fetch_url(const std::string& url) {
  auto client = build_http_client(std::nullopt);
  if (!client) return std::unexpected(std::move(client.error()));
  auto body = client->get(url);
  if (!body) return std::unexpected(std::move(body.error()));
  return utf8_lossy(*body);
}

std::expected<double, std::string> http_ping(const std::string& url, std::uint32_t count) {
  // One client for all attempts, so later attempts may reuse the connection of earlier ones.
  auto client = build_http_client(kPingTimeout);
  if (!client) return std::unexpected(std::move(client.error()));
  double sum_ms = 0;
  std::uint32_t successes = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!client->head(url)) continue;
    const std::chrono::duration<double, std::milli> elapsed =
        std::chrono::steady_clock::now() - start;
    sum_ms += elapsed.count();
    ++successes;
  }
  if (successes == 0) return std::unexpected("timeout");
  return sum_ms / successes;
}

}  // namespace quelvarin::network
