// The application's own HTTP client (libcurl): HTTP/1.1, at most 10 redirects, http and https
// only (also on redirects), the built-in root certificates, and one proxy chosen by
// `build_http_client`. Nothing from the environment changes where it connects or what it trusts.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quelvarin::network {

class HttpClient {
 public:
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // The whole body as received, whatever the status; errors are the client's texts.
  std::expected<std::string, std::string> get(const std::string& url);
  // Returns once the response head has arrived, whatever the status.
  std::expected<void, std::string> head(const std::string& url);

  // The proxy every request goes through; none for direct connections.
  const std::optional<std::string>& proxy() const;

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  friend std::expected<HttpClient, std::string> build_http_client(
      std::optional<std::chrono::milliseconds> timeout);

  std::unique_ptr<State> state_;
};

// One client for one command call: through the self proxy when one is set, else through the
// system web proxy when it is on, else directly. A proxy text the client cannot use means a
// direct connection.
std::expected<HttpClient, std::string> build_http_client(
    std::optional<std::chrono::milliseconds> timeout);

// The proxy address as the client uses it, with the scheme's default port filled in when the
// text has none; none when the text is not a usable proxy address.
std::optional<std::string> normalize_proxy_address(std::string_view text);

}  // namespace quelvarin::network
