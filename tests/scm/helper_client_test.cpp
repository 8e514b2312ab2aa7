// The daemon client against a fake daemon of the test's own on a unix socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/unique_fd.h"
#include "service/scm/helper_client.h"

namespace quelvarin::scm {
namespace {

namespace fs = std::filesystem;

// Serves one connection: reads the request line, then lets the scene answer.
class FakeDaemon {
 public:
  using Scene = std::function<void(int fd)>;

  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; a connection made before accept() runs waits in the backlog.
  explicit FakeDaemon(Scene scene) {
    // mkdtemp() replaces the X's in place, so the template has to be a writable array and not a
    // string literal. Each daemon gets its own folder, which keeps several of them in one test
    // apart.
    char pattern[] = "/tmp/scm-client-XXXXXX";
    folder_ = mkdtemp(pattern);
    endpoint_.socket_path = (folder_ / "helper.sock").string();
    endpoint_.token_path = (folder_ / "helper.token").string();
    listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path has to fit sun_path with its terminator. "/tmp/scm-client-XXXXXX/helper.sock" is 34
    // bytes, well below the roughly one hundred available; a longer folder template eats into that
    // margin.
    std::strcpy(address.sun_path, endpoint_.socket_path.c_str());
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_.get(), 4), 0);
    // The thread uses the object through this, so it starts in the constructor body, when
    // request_, declared after server_, already exists. Started from the initializer list, it
    // could append to a string not yet constructed.
    server_ = std::thread([this, scene = std::move(scene)] {
      // Blocks until a client connects. The destructor and both request getters join this thread,
      // so a test has to make one request to each daemon it creates.
      UniqueFd conn{accept(listener_.get(), nullptr, nullptr)};
      if (!conn) return;
      char c;
      // Reading single bytes stops exactly at the line feed, which stays in request_. End of
      // stream or a read error also ends the loop, and the scene then runs with whatever has
      // arrived.
      while (read(conn.get(), &c, 1) == 1) {
        request_ += c;
        if (c == '\n') break;
      }
      // conn closes when the lambda returns after the scene. That close is the end of stream a
      // client sees after a reply without a line feed, or after no reply.
      scene(conn.get());
    });
  }
  ~FakeDaemon() {
    // Joining comes first because the thread still uses listener_ and request_, and because
    // destroying a joinable std::thread terminates the program.
    if (server_.joinable()) server_.join();
    fs::remove_all(folder_);
  }

  // The temporary stream is destroyed at the end of the statement, so the token is flushed and
  // closed before the caller sends its request.
  void write_token(const std::string& content) { std::ofstream(endpoint_.token_path) << content; }
  detail::HelperEndpoint& endpoint() { return endpoint_; }
  // The request line as received; complete once the exchange has ended.
  nlohmann::json request() {
    // The join makes reading request_ free of a data race with the server thread. After it the
    // thread is no longer joinable, so a second call skips straight to the string.
    if (server_.joinable()) server_.join();
    return nlohmann::json::parse(request_);
  }
  // Gives the bytes unparsed, for checks on key order, spacing and the final line feed, which
  // parsing would lose.
  std::string raw_request() {
    if (server_.joinable()) server_.join();
    return request_;
  }

 private:
  fs::path folder_;
  detail::HelperEndpoint endpoint_;
  UniqueFd listener_;
  std::thread server_;
  std::string request_;
};

FakeDaemon::Scene reply_with(std::string bytes) {
  // The lambda holds its own copy of the bytes, since it runs on the server thread after this
  // function has returned. An empty string writes nothing, so the client just sees the connection
  // close.
  return [bytes](int fd) { (void)!write(fd, bytes.data(), bytes.size()); };
}

// Success takes a boolean true in "ok": 1 and "true" both count as failure. The error text is then
// taken from "error" if that is a string, so "x" comes through while 5 gives the general message.
TEST(HelperClient, MapsEveryReplyShape) {
  struct Case {
    std::string reply;
    std::expected<nlohmann::json, std::string> expected;
  };
  const Case cases[] = {
      {"{\"ok\":true,\"state\":\"running\",\"pid\":42}\n",
       nlohmann::json{{"ok", true}, {"state", "running"}, {"pid", 42}}},
      {"{\"ok\":true}", nlohmann::json{{"ok", true}}},  // end of stream without a line feed
      {"{\"ok\":true}\r\n", nlohmann::json{{"ok", true}}},
      {"{\"ok\":false,\"error\":\"unauthorized\"}\n", std::unexpected("unauthorized")},
      {"{\"ok\":false}\n", std::unexpected("未知错误")},
      {"{\"ok\":false,\"error\":5}\n", std::unexpected("未知错误")},
      {"{\"ok\":1}\n", std::unexpected("未知错误")},
      {"{\"ok\":\"true\",\"error\":\"x\"}\n", std::unexpected("x")},
      {"[true]\n", std::unexpected("未知错误")},
      {"", std::unexpected("Helper 无响应")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // A daemon serves a single connection, so each case needs a new one.
    FakeDaemon daemon(reply_with(c.reply));
    auto result = detail::helper_request_at(daemon.endpoint(), {{"cmd", "status"}});
    EXPECT_EQ(result, c.expected);
  }
}

TEST(HelperClient, RepliesThatAreNotJsonOrNotTextFailToParseOrRead) {
  // A lone line feed is a reply that arrived but holds no JSON, so it fails in parsing, unlike the
  // empty stream above, which counts as no response.
  for (std::string reply : {"\n", "nope\n", "{\"ok\":true\n"}) {
    FakeDaemon daemon(reply_with(reply));
    auto result = detail::helper_request_at(daemon.endpoint(), {{"cmd", "status"}});
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("解析响应失败: ")) << result.error();
  }
  // The byte 0xff never occurs in UTF-8, so this reply fails while being read, with a different
  // prefix, before JSON parsing is reached.
  FakeDaemon daemon(reply_with("{\"ok\":true,\"x\":\"\xff\"}\n"));
  auto result = detail::helper_request_at(daemon.endpoint(), {{"cmd", "status"}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("读取响应失败: ")) << result.error();
}

TEST(HelperClient, SendsOneCompactSortedLineWithTheTokenButNotOnPing) {
  {
    FakeDaemon daemon(reply_with("{\"ok\":true,\"pong\":true}\n"));
    // The token file exists here, so its absence from the ping line shows that the command
    // decides, not a missing file.
    daemon.write_token("abc\n");
    EXPECT_TRUE(detail::helper_request_at(daemon.endpoint(), {{"cmd", "ping"}}));
    EXPECT_EQ(daemon.raw_request(), "{\"cmd\":\"ping\"}\n");
  }
  {
    FakeDaemon daemon(reply_with("{\"ok\":true}\n"));
    // Whitespace on both sides is trimmed, leaving 0123abcd, and that value replaces the "stale"
    // token already in the request.
    daemon.write_token("  \n0123abcd \n");
    nlohmann::json request{{"cmd", "start"},
                           {"service", "sing-box"},
                           {"config_path", "/h/run.json"},
                           {"token", "stale"}};
    EXPECT_TRUE(detail::helper_request_at(daemon.endpoint(), request));
    EXPECT_EQ(daemon.raw_request(),
              "{\"cmd\":\"start\",\"config_path\":\"/h/run.json\",\"service\":\"sing-box\","
              "\"token\":\"0123abcd\"}\n");
  }
  {
    FakeDaemon daemon(reply_with("{\"ok\":true}\n"));  // no token file at all
    EXPECT_TRUE(detail::helper_request_at(daemon.endpoint(), {{"cmd", "stop"}}));
    // A missing file still sends the key with an empty string. Were the key absent, operator[]
    // would yield null, which does not equal "".
    EXPECT_EQ(daemon.request()["token"], "");
  }
}

TEST(HelperClient, ADaemonThatNeverAnswersTimesOut) {
  std::promise<void> release;
  // std::function needs a copyable callable; a shared_future can be copied into the lambda, a
  // plain future cannot.
  auto released = release.get_future().share();
  FakeDaemon daemon([released](int) { released.wait(); });
  daemon.endpoint().receive_timeout = std::chrono::seconds(1);
  auto result = detail::helper_request_at(daemon.endpoint(), {{"cmd", "status"}});
  // Has to come before the assertions: a failing ASSERT returns at once, and the daemon's
  // destructor would then join a thread still waiting for this promise.
  release.set_value();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("读取响应失败: ")) << result.error();
  // On Linux 11 is EAGAIN, the error a socket read gives when its receive timeout runs out.
  EXPECT_TRUE(result.error().ends_with("(os error 11)")) << result.error();
}

TEST(HelperClient, ChangedLineTakesOnlyAChange) {
  detail::ChangedLine said;
  EXPECT_TRUE(said.take("a"));
  EXPECT_FALSE(said.take("a"));
  EXPECT_TRUE(said.take("b"));
  // The comparison is with the last line taken, not with all earlier ones: "a" is taken again
  // because "b" came between.
  EXPECT_TRUE(said.take("a"));
  said.forget();
  EXPECT_TRUE(said.take("a"));
  EXPECT_FALSE(said.take("a"));
}

TEST(HelperClient, PingWithoutDaemonIsFalseWithOneLineUntilItAnswers) {
  detail::HelperEndpoint nowhere{"/nonexistent-folder/helper.sock", "/nonexistent-folder/t"};
  auto request = detail::helper_request_at(nowhere, {{"cmd", "status"}});
  ASSERT_FALSE(request);
  EXPECT_EQ(request.error(), "无法连接到 Helper: No such file or directory (os error 2)");
  const std::string line =
      "[scm] Helper 连接尝试中: 无法连接到 Helper: No such file or directory (os error 2)\n";

  // Both failing pings share this object, which is why their identical message reaches stderr
  // once, and the capture below equals a single line.
  detail::ChangedLine said;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(detail::helper_ping_at(nowhere, said));
  EXPECT_FALSE(detail::helper_ping_at(nowhere, said));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);

  // A ping that succeeds ends the run: the next failure is said again.
  FakeDaemon daemon(reply_with("{\"ok\":true,\"pong\":true}\n"));
  EXPECT_TRUE(detail::helper_ping_at(daemon.endpoint(), said));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(detail::helper_ping_at(nowhere, said));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
}

}  // namespace
}  // namespace quelvarin::scm
