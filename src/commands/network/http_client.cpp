/*
 * Builds libcurl clients with fixed trust and redirect rules and given time and size limits, and
 * runs GET and HEAD requests on them. build_http_client configures one easy handle, picks the
 * proxy and hands everything over in a State; get and head then reuse that handle, changing only
 * the per-request options. The proxy is chosen once while building, so a later change reaches only
 * clients built afterwards. A transfer failure comes back as text, while an HTTP error status
 * counts as a completed request.
 */
#include "commands/network/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "commands/network/root_certificates.h"
#include "commands/network/self_proxy.h"
#include "commands/network/system_http_proxy.h"
#include "common/read_file.h"

namespace quelvarin::network {

namespace detail {
// A mutable process-wide text: whatever it holds when a client is built is added to the built-in
// roots.
std::string& extra_root_certificates() {
  static std::string extra;
  return extra;
}
}  // namespace detail

namespace {

constexpr long kMaxRedirects = 10;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  // Without a default-port flag, a port absent from the URL is reported as missing, which
  // normalize_proxy_address relies on to fill in its own.
  if (curl_url_get(url, part, &value, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

struct BodySink {
  std::string body;
  std::size_t max_size = 0;
  bool too_large = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  const std::size_t n = size * count;
  // The stored size never exceeds max_size, so the subtraction cannot wrap, while adding n to the
  // size might. With a cap of 10 and 8 bytes stored, a chunk of 3 is refused whole.
  if (n > sink->max_size - sink->body.size()) {
    sink->too_large = true;
    return 0;  // ends the transfer with a write error
  }
  sink->body.append(data, n);
  return n;
}

// libcurl takes a count short of the chunk as a write error, so ignored data is still reported as
// consumed.
std::size_t discard_body(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

}  // namespace

std::optional<std::string> normalize_proxy_address(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A bare "host:port" is an HTTP proxy, as for any proxy setting.
  std::string address(text);
  if (address.find("://") == std::string::npos) address.insert(0, "http://");

  init_curl_once();
  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  if (curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  const auto host = url_part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  const char* default_port = nullptr;
  if (*scheme == "http") {
    default_port = "80";
  } else if (*scheme == "https") {
    default_port = "443";
  } else if (*scheme == "socks4" || *scheme == "socks4a" || *scheme == "socks5" ||
             *scheme == "socks5h") {
    default_port = "1080";
  } else {
    return std::nullopt;
  }
  // Left alone, libcurl would take 1080 for every scheme.
  if (!url_part(url.get(), CURLUPART_PORT)) {
    if (curl_url_set(url.get(), CURLUPART_PORT, default_port, 0) != CURLUE_OK) return std::nullopt;
  }
  return url_part(url.get(), CURLUPART_URL);
}

// The handle keeps raw pointers to error, headers and roots. Living on the heap keeps those
// addresses fixed when an HttpClient is moved.
struct HttpClient::State {
  std::unique_ptr<CURL, CurlDeleter> curl;
  std::unique_ptr<curl_slist, CurlDeleter> headers;
  std::string roots;  // kept alive for the handle when the test build adds roots
  char error[CURL_ERROR_SIZE] = {};
  std::optional<std::string> proxy;
  std::size_t max_body = 0;

  std::string error_text(CURLcode code) const {
    return error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(code));
  }

  std::expected<void, std::string> perform() {
    // Cleared so that text from an earlier transfer is not reported for this one.
    error[0] = '\0';
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) return std::unexpected(error_text(code));
    return {};
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from client has no State, which the other methods need, so only assignment or
// destruction may follow.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const std::optional<std::string>& HttpClient::proxy() const {
  return state_->proxy;
}

std::expected<HttpResponse, std::string> HttpClient::get(const std::string& url) {
  CURL* curl = state_->curl.get();
  BodySink sink{.max_size = state_->max_body};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Also switches NOBODY off, so a get after a head receives a body again.
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // A body announced larger than the cap is refused before it is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(state_->max_body));
  state_->error[0] = '\0';
  const CURLcode code = curl_easy_perform(curl);
  // The sink ends with this call, so the handle must not keep its address.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  // Tested before the general error, because a stop by append_body would otherwise read as a plain
  // write failure.
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected("response body larger than " + byte_size_text(state_->max_body));
  }
  if (code != CURLE_OK) return std::unexpected(state_->error_text(code));
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{.status = status, .body = std::move(sink.body)};
}

// libcurl reads 0 as no limit, so a given duration under 1 ms is raised to 1; only an absent one
// removes the limit.
void HttpClient::set_timeout(std::optional<std::chrono::milliseconds> timeout) {
  curl_easy_setopt(state_->curl.get(), CURLOPT_TIMEOUT_MS,
                   timeout ? static_cast<long>(std::max<std::int64_t>(timeout->count(), 1)) : 0L);
}

// Success means that a response arrived, whatever its status.
std::expected<void, std::string> HttpClient::head(const std::string& url) {
  CURL* curl = state_->curl.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  return state_->perform();
}

std::expected<HttpClient, std::string> build_http_client(
    std::optional<std::chrono::milliseconds> timeout, const HttpLimits& limits) {
  init_curl_once();
  auto state = std::make_unique<HttpClient::State>();
  state->curl.reset(curl_easy_init());
  if (!state->curl) return std::unexpected("failed to create the HTTP client");
  CURL* curl = state->curl.get();

  const auto fail = [&](CURLcode code) {
    return std::unexpected(
        fmt::format("failed to set up the HTTP client: {}", curl_easy_strerror(code)));
  };
  // Each setting must hold, or the client would quietly trust or reach something else.
  const auto set = [&](CURLoption option, auto value) {
    return curl_easy_setopt(curl, option, value);
  };

  CURLcode code = CURLE_OK;
  // Keeps the first failure; later settings still run but cannot overwrite it, and the result is
  // checked once at the end.
  const auto apply = [&](CURLcode c) {
    if (code == CURLE_OK) code = c;
  };
  apply(set(CURLOPT_ERRORBUFFER, state->error));
  // Keeps libcurl from using signals for timeouts, which do not mix with a multi-threaded process.
  apply(set(CURLOPT_NOSIGNAL, 1L));
  apply(set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  apply(set(CURLOPT_PROTOCOLS_STR, "http,https"));
  apply(set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  apply(set(CURLOPT_FOLLOWLOCATION, 1L));
  apply(set(CURLOPT_MAXREDIRS, kMaxRedirects));
  apply(set(CURLOPT_SSL_VERIFYPEER, 1L));
  apply(set(CURLOPT_SSL_VERIFYHOST, 2L));

  // Only the built-in roots: no CA file or folder of the machine.
  apply(set(CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
  apply(set(CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  curl_blob roots{};
  if (const std::string& extra = detail::extra_root_certificates(); extra.empty()) {
    const std::string_view built_in = built_in_root_certificates();
    roots = {const_cast<char*>(built_in.data()), built_in.size(), CURL_BLOB_NOCOPY};
  } else {
    // NOCOPY leaves libcurl reading this memory in place, so the joined text lives in State as
    // long as the handle.
    state->roots = std::string(built_in_root_certificates()) + "\n" + extra;
    roots = {state->roots.data(), state->roots.size(), CURL_BLOB_NOCOPY};
  }
  apply(set(CURLOPT_CAINFO_BLOB, &roots));
  // An https proxy is checked against the same roots, never the machine's.
  apply(set(CURLOPT_PROXY_CAINFO, static_cast<const char*>(nullptr)));
  apply(set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr)));
  apply(set(CURLOPT_PROXY_CAINFO_BLOB, &roots));

  state->headers.reset(curl_slist_append(nullptr, "Accept: */*"));
  if (!state->headers) return std::unexpected("failed to create the HTTP client");
  apply(set(CURLOPT_HTTPHEADER, state->headers.get()));
  apply(set(CURLOPT_USERAGENT, static_cast<const char*>(nullptr)));

  if (timeout) apply(set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout->count())));
  // A dead or silent server must end the call even without a total time limit.
  apply(set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count())));
  // Ends a transfer that stays below low_speed_bytes per second for low_speed_time seconds.
  apply(set(CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes));
  apply(set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count())));
  state->max_body = limits.max_body;

  // The self proxy takes precedence; the system's is asked for only when that is empty. Text that
  // does not normalize leaves no proxy, and the client connects directly.
  std::string proxy_text = current_self_proxy();
  if (proxy_text.empty()) proxy_text = system_http_proxy().value_or("");
  state->proxy = normalize_proxy_address(proxy_text);
  // An empty proxy text also keeps libcurl from reading the proxy environment variables, and an
  // empty exclusion list keeps it from reading no_proxy.
  apply(set(CURLOPT_PROXY, state->proxy ? state->proxy->c_str() : ""));
  apply(set(CURLOPT_NOPROXY, ""));
  if (code != CURLE_OK) return fail(code);

  return HttpClient(std::move(state));
}

}  // namespace quelvarin::network
