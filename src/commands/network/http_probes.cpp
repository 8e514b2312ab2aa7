/*
 * Both probes build one client per call and hand a build failure on as their own error; the
 * download then ends at its first failure, while the latency loop skips failed attempts and
 * averages the rest.
 */
#include "commands/network/http_probes.h"

#include <algorithm>
#include <string>

#include "common/utf8.h"

namespace quelvarin::network {

std::expected<std::string, std::string> fetch_url(const std::string& url,
                                                  const HttpLimits& limits) {
  auto client = build_http_client(std::nullopt, limits);
  if (!client) return std::unexpected(std::move(client.error()));
  auto response = client->get(url);
  if (!response) return std::unexpected(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    return std::unexpected("HTTP " + std::to_string(response->status));
  }
  return utf8_lossy(response->body);
}

std::expected<double, std::string> http_ping(const std::string& url, std::uint32_t count,
                                             const PingTimings& timings) {
  using Clock = std::chrono::steady_clock;
  // One client for all attempts, so later attempts may reuse the connection of earlier ones.
  auto client = build_http_client(timings.attempt);
  if (!client) return std::unexpected(std::move(client.error()));
  // The budget starts once the client is built, so the time spent choosing a proxy is not charged
  // to it.
  const auto deadline = Clock::now() + timings.total;
  double sum_ms = 0;
  std::uint32_t successes = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (start >= deadline) break;
    // Rounding up keeps a small remainder from becoming 0 ms: 0.4 ms left gives 1 ms. With 2 s
    // left and 5 s per attempt, the attempt is cut to 2 s.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - start);
    if (remaining < timings.attempt) client->set_timeout(remaining);
    if (!client->head(url)) continue;
    const std::chrono::duration<double, std::milli> elapsed = Clock::now() - start;
    sum_ms += elapsed.count();
    ++successes;
  }
  // A `count` of 0 ends here too, which keeps the division below from dividing by zero.
  if (successes == 0) return std::unexpected("timeout");
  return sum_ms / successes;
}

}  // namespace quelvarin::network
