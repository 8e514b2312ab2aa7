/*
 * Tests fetch_url and http_ping against local servers: an origin that speaks http and https, a
 * SOCKS proxy and an HTTP proxy. The suite starts all three once, and a small script named scutil
 * reports whatever system proxy a test writes to a file. Each test begins with no self proxy, the
 * system proxy off and the test CA trusted, and the route of a request is read from the client
 * address that the origin echoes. The last test sends the same calls through the dispatcher.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <utility>

#include "commands/network/http_client_testing.h"
#include "commands/network/http_probes.h"
#include "commands/network/self_proxy.h"
#include "headless_app.h"
#include "local_servers.h"
#include "main/dispatcher.h"

namespace quelvarin::network {
namespace {

using quelvarin::testing::Server;
using quelvarin::testing::TempDir;

// Each way out has its own source address, so the origin tells which way a request came:
// directly 127.0.0.1, through microsocks 127.0.0.2, through tinyproxy 127.0.0.3.
constexpr const char* kDirect = "client=127.0.0.1 ";
constexpr const char* kViaSocks = "client=127.0.0.2 ";
constexpr const char* kViaHttpProxy = "client=127.0.0.3 ";

class HttpProbesTest : public ::testing::Test {
 protected:
  // Runs once. A missing tool or a server that does not start only fills skip_reason_, and SetUp
  // then skips each test.
  static void SetUpTestSuite() {
    for (const char* tool : {"tinyproxy", "microsocks", "openssl"}) {
      if (!quelvarin::testing::find_program(tool)) {
        skip_reason_ = std::string(tool) + " is not installed (tools/deps installs it)";
        return;
      }
    }
    dir_ = new TempDir();
    const auto& dir = dir_->path();
    http_port_ = quelvarin::testing::free_port();
    https_port_ = quelvarin::testing::free_port();
    socks_port_ = quelvarin::testing::free_port();
    http_proxy_port_ = quelvarin::testing::free_port();

    origin_ = new Server(quelvarin::testing::start_server(
        {.program = "/usr/bin/python3",
         .args = {(quelvarin::testing::network_test_dir() / "origin_server.py").string(),
                  dir.string(), std::to_string(http_port_), std::to_string(https_port_)},
         .stdin_mode = Stdio::kPipe,
         .stdout_mode = Stdio::kNull},
        http_port_));
    socks_ = new Server(quelvarin::testing::start_server(
        {.program = "microsocks",
         .args = {"-i", "127.0.0.1", "-p", std::to_string(socks_port_), "-b", "127.0.0.2"},
         .stdout_mode = Stdio::kNull,
         .stderr_mode = Stdio::kNull},
        socks_port_));
    quelvarin::testing::write_file(dir / "tinyproxy.conf",
                                   "Port " + std::to_string(http_proxy_port_) +
                                       "\nListen 127.0.0.1\nBind 127.0.0.3\nTimeout 30\n"
                                       "Allow 127.0.0.1\nMaxClients 50\nLogLevel Error\n");
    http_proxy_ = new Server(
        quelvarin::testing::start_server({.program = "tinyproxy",
                                          .args = {"-d", "-c", (dir / "tinyproxy.conf").string()},
                                          .stdout_mode = Stdio::kNull,
                                          .stderr_mode = Stdio::kNull},
                                         http_proxy_port_));
    // For the origin, start_server was given only the http port, so the https port is waited for
    // separately.
    if (!origin_->ready || !quelvarin::testing::wait_for_port(https_port_) || !socks_->ready ||
        !http_proxy_->ready) {
      skip_reason_ = "a local server did not start";
      return;
    }
    // Nothing in this setup writes ca.pem itself, so it is read only after the origin, which is
    // given the directory, answers on both ports.
    ca_pem_ = quelvarin::testing::read_file(dir / "ca.pem");

    // `scutil` on PATH prints whatever the test put in scutil-proxy.txt beside it.
    std::filesystem::create_directory(dir / "bin");
    // The script finds its text beside itself through $0, so it works from any directory, and each
    // set_system_proxy call changes what its next run prints.
    quelvarin::testing::write_file(dir / "bin/scutil",
                                   "#!/bin/sh\nexec cat \"$(dirname \"$0\")/scutil-proxy.txt\"\n");
    std::filesystem::permissions(dir / "bin/scutil", std::filesystem::perms::owner_all);
    setenv("PATH", ((dir / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  }

  static void TearDownTestSuite() {
    delete http_proxy_;
    delete socks_;
    delete origin_;
    delete dir_;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    // The proxy settings and the extra root live outside the fixture and outlast a test, so all
    // three are set anew here.
    set_self_proxy("");
    set_system_proxy(false);
    set_extra_root_certificates_for_tests(ca_pem_);
  }

  // Writes the settings in the form scutil prints. HTTPSEnable stays 0 even when the proxy is on,
  // yet the tests expect https requests to use it too, so the HTTP entry has to serve both
  // schemes.
  static void set_system_proxy(bool on) {
    quelvarin::testing::write_file(dir_->path() / "bin/scutil-proxy.txt",
                                   "<dictionary> {\n  HTTPEnable : " + std::string(on ? "1" : "0") +
                                       "\n  HTTPPort : " + std::to_string(http_proxy_port_) +
                                       "\n  HTTPProxy : 127.0.0.1\n  HTTPSEnable : 0\n}\n");
  }

  static std::string http(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  static std::string https(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
  }
  static std::string socks_proxy() { return "socks5h://127.0.0.1:" + std::to_string(socks_port_); }
  static std::string requests_seen() { return fetch_url(http("/log")).value_or(""); }

  static inline std::string skip_reason_;
  static inline TempDir* dir_ = nullptr;
  static inline Server* origin_ = nullptr;
  static inline Server* socks_ = nullptr;
  static inline Server* http_proxy_ = nullptr;
  static inline std::uint16_t http_port_ = 0, https_port_ = 0, socks_port_ = 0,
                              http_proxy_port_ = 0;
  static inline std::string ca_pem_;
};

TEST_F(HttpProbesTest, SelfProxyFirstThenSystemProxyElseDirect) {
  struct Case {
    std::string self_proxy;
    bool system_proxy;
    bool secure;
    const char* way;
  };
  // The system proxy counts only when the self proxy is empty. Port 65536 is one above the highest
  // possible, so the last entry looks like a proxy address but cannot be used.
  const Case cases[] = {
      {"", false, false, kDirect},
      {"", false, true, kDirect},
      {"", true, false, kViaHttpProxy},
      {"", true, true, kViaHttpProxy},  // CONNECT tunnel
      {socks_proxy(), true, false, kViaSocks},
      {socks_proxy(), false, true, kViaSocks},
      // A self proxy the client cannot use means direct, even with the system proxy on.
      {"not a proxy", true, false, kDirect},
      {"socks5h://127.0.0.1:65536", true, false, kDirect},
  };
  // Both settings change between calls in one process, so a route remembered from an earlier call
  // would show up as the wrong client address.
  for (const Case& c : cases) {
    set_self_proxy(c.self_proxy);
    set_system_proxy(c.system_proxy);
    auto body = fetch_url(c.secure ? https("/echo") : http("/echo"));
    ASSERT_TRUE(body) << c.self_proxy << ": " << body.error();
    EXPECT_TRUE(body->starts_with(c.way))
        << "self proxy '" << c.self_proxy << "', system proxy " << c.system_proxy << ", "
        << (c.secure ? "https" : "http") << ": " << *body;
  }
  // Only plain http can show this header: in a CONNECT tunnel tinyproxy passes on encrypted bytes
  // that it cannot add to.
  set_self_proxy("");
  set_system_proxy(true);
  EXPECT_NE(fetch_url(http("/echo")).value_or("").find("via=1.1"), std::string::npos)
      << "tinyproxy adds its Via header to plain requests";
}

TEST_F(HttpProbesTest, EnvironmentChoosesNeitherProxyNorTrust) {
  const std::string socks = socks_proxy();
  const char* proxy_vars[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : proxy_vars) setenv(name, socks.c_str(), 1);
  // If honoured, this would exempt every host from proxies, and the self proxy set below would be
  // passed by.
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  const std::string ca_file = (dir_->path() / "ca.pem").string();
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  setenv("CURL_CA_BUNDLE", ca_file.c_str(), 1);
  setenv("SSL_CERT_DIR", dir_->path().c_str(), 1);

  EXPECT_TRUE(fetch_url(http("/echo")).value_or("").starts_with(kDirect));
  set_self_proxy(socks);
  EXPECT_TRUE(fetch_url(http("/echo")).value_or("").starts_with(kViaSocks));

  // Without the test build's root, the test CA is not trusted, whatever the environment names.
  set_extra_root_certificates_for_tests("");
  auto untrusted = fetch_url(https("/echo"));
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();

  for (const char* name : proxy_vars) unsetenv(name);
  for (const char* name :
       {"no_proxy", "NO_PROXY", "SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) {
    unsetenv(name);
  }
}

TEST_F(HttpProbesTest, FetchReturnsOnlySuccessBodiesAndFollowsAtMostTenRedirects) {
  // A status outside 2xx is a failure with the status, never the error page as a document.
  const std::pair<const char*, std::expected<std::string, std::string>> statuses[] = {
      {"/status/200", "status 200"},
      {"/status/203", "status 203"},
      {"/status/299", "status 299"},
      {"/status/302", std::unexpected("HTTP 302")},
      {"/status/404", std::unexpected("HTTP 404")},
      {"/status/500", std::unexpected("HTTP 500")},
      {"/no-such-path", std::unexpected("HTTP 404")},
  };
  // Comparing whole expected values covers both sides: the body for a 2xx status, the error text
  // for the rest.
  for (const auto& [path, expected] : statuses) EXPECT_EQ(fetch_url(http(path)), expected) << path;
  EXPECT_EQ(fetch_url(http("/invalid-utf8")), "ok \uFFFD\uFFFD end \u00E9 \uFFFD");
  // Ten redirects still succeed; the eleventh turns the fetch into an error.
  EXPECT_EQ(fetch_url(https("/redirect/10")), "landed");
  EXPECT_FALSE(fetch_url(http("/redirect/11")));
  // Only http and https, also where a redirect points.
  EXPECT_FALSE(fetch_url(http("/redirect-ftp")));
  EXPECT_FALSE(fetch_url("file:///etc/hostname"));
  EXPECT_FALSE(fetch_url("http://127.0.0.1:" + std::to_string(quelvarin::testing::free_port())));
}

TEST_F(HttpProbesTest, PingAveragesTheAttemptsThatAnswered) {
  // A 500 still counts as an answer, since the ping measures time and not success. The query only
  // marks these requests so that they can be found in the origin's log.
  auto mean = http_ping(http("/status/500?ping-three"), 3);
  ASSERT_TRUE(mean) << mean.error();
  EXPECT_GT(*mean, 0.0);
  const std::string seen = requests_seen();
  std::size_t heads = 0;
  for (std::size_t at = 0; (at = seen.find("HEAD /status/500?ping-three", at)) != std::string::npos;
       ++at) {
    ++heads;
  }
  EXPECT_EQ(heads, 3u) << seen;

  // With a count of 0 no request is sent, as the log confirms below. There is no mean to return,
  // so the result is the same "timeout" as when every attempt fails.
  EXPECT_EQ(http_ping(http("/echo?ping-none"), 0), std::unexpected(std::string("timeout")));
  EXPECT_EQ(requests_seen().find("ping-none"), std::string::npos);
  EXPECT_EQ(http_ping("http://127.0.0.1:" + std::to_string(quelvarin::testing::free_port()), 2),
            std::unexpected(std::string("timeout")));
}

TEST_F(HttpProbesTest, PingLeavesATimedOutAttemptOutOfTheMean) {
  // The second of three attempts runs into the 5-second limit; counted, it would lift the mean
  // above 1600 ms.
  auto mean = http_ping(http("/slow-second"), 3);
  ASSERT_TRUE(mean) << mean.error();
  // With two quick answers the mean stays small; counting the lost attempt would give about (0 +
  // 5000 + 0) / 3 = 1667 ms, well over this limit.
  EXPECT_LT(*mean, 1000.0);
}

TEST_F(HttpProbesTest, DispatcherRoutesTheProbesAndTheSelfProxy) {
  auto app = std::make_shared<quelvarin::testing::HeadlessApp>();
  // Sends one command and waits for its answer, running the app's main-thread work in between, so
  // a command that hands work to that thread can still finish.
  const auto call = [&](const char* command, nlohmann::json payload) {
    std::promise<shell::Answer> answered;
    auto result = answered.get_future();
    shell::Invocation invocation{
        command, std::move(payload), app,
        shell::Responder([&answered](shell::Answer a) { answered.set_value(std::move(a)); })};
    EXPECT_TRUE(dispatch_command(std::move(invocation)));
    while (result.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      app->drain_main_thread(20, 10);
    }
    shell::Answer answer = result.get();
    // Both returns spell out the same type, because a lambda without a declared return type must
    // deduce one type from all of them.
    if (!answer)
      return std::expected<nlohmann::ordered_json, std::string>(std::unexpected(answer.error()));
    return std::expected<nlohmann::ordered_json, std::string>(*answer->tree());
  };
  // This call sets the proxy for the fetch that follows, so the route seen there shows that the
  // command took effect. Its own answer is null.
  EXPECT_EQ(call("set_self_proxy", {{"proxy", socks_proxy()}}), nlohmann::json(nullptr));
  auto body = call("fetch_url", {{"url", http("/echo")}});
  ASSERT_TRUE(body) << body.error();
  EXPECT_TRUE(body->get<std::string>().starts_with(kViaSocks)) << *body;
  auto mean = call("http_ping", {{"url", http("/echo")}, {"count", 1u}});
  ASSERT_TRUE(mean) << mean.error();
  EXPECT_TRUE(mean->is_number());
}

}  // namespace
}  // namespace quelvarin::network
