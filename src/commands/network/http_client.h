// The application's own HTTP client (libcurl): HTTP/1.1, at most 10 redirects, http and https
// only (also on redirects), the built-in root certificates, and one proxy chosen by
// `build_http_client`. Nothing from the environment changes where it connects or what it trusts.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::network {

// What one request may cost against a server that is dead, silent or hostile. The defaults are
// the product's; tests shorten them.
struct HttpLimits {
  // Setting up the connection: name lookup, TCP, the proxy's hand-shake and TLS.
  std::chrono::milliseconds connect_timeout{30'000};
  // A transfer that moves fewer than `low_speed_bytes` a second for `low_speed_time` fails, so a
  // silent or dripping server ends the call while a slow but live one finishes.
  long low_speed_bytes = 1024;
  std::chrono::seconds low_speed_time{60};
  // A longer body fails with "response body larger than 16 MiB": the documents fetched are
  // configurations and small answers of web services.
  std::size_t max_body = std::size_t{16} << 20;
};

// A complete answer: the final status (after redirects) and the body.
struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // The status and the whole body as received, whatever the status; errors are the client's
  // texts (the caller decides which statuses count as success).
  std::expected<HttpResponse, std::string> get(const std::string& url);
  // Returns once the response head has arrived, whatever the status.
  std::expected<void, std::string> head(const std::string& url);
  // The total time of each request from now on (none: no limit).
  void set_timeout(std::optional<std::chrono::milliseconds> timeout);

  // The proxy every request goes through; none for direct connections.
  const std::optional<std::string>& proxy() const;

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  friend std::expected<HttpClient, std::string> build_http_client(
      std::optional<std::chrono::milliseconds> timeout, const HttpLimits& limits);

  std::unique_ptr<State> state_;
};

// One client for one command call: through the self proxy when one is set, else through the
// system web proxy when it is on, else directly. A proxy text the client cannot use means a
// direct connection.
std::expected<HttpClient, std::string> build_http_client(
    std::optional<std::chrono::milliseconds> timeout, const HttpLimits& limits = {});

// The proxy address as the client uses it, with the scheme's default port filled in when the
// text has none; none when the text is not a usable proxy address.
std::optional<std::string> normalize_proxy_address(std::string_view text);

}  // namespace quelvarin::network
