// The request protocol: raw request lines in, exact reply lines out.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "client_connection.h"
#include "common/bounded_log.h"
#include "daemon_startup.h"
#include "fake_tools.h"
#include "helper_log.h"
#include "request_dispatcher.h"

namespace quelvarin::helper {
namespace {

using testing::FakeTools;
using testing::LogCapture;

// As long as a token from make_token(), so the near misses below differ in a single character or
// in length.
const std::string kToken(64, 'c');

// Puts a real dispatcher, job handling and DNS handling on top of FakeTools, which records tool
// calls. Tests can thus check both the reply and whether a request led to a tool run.
class RequestProtocolTest : public ::testing::Test {
 protected:
  RequestProtocolTest()
      : jobs_dir_(std::filesystem::temp_directory_path() /
                  ("helper-protocol-" + std::to_string(getpid()))),
        dns_(tools_),
        jobs_(tools_, dns_, ServiceJobsSetup{jobs_dir_, std::nullopt, getuid(), fast()}),
        dispatcher_(token_, jobs_, dns_, tools_) {
    std::filesystem::create_directories(jobs_dir_);
    // Without a token set, the store would refuse the requests that carry kToken as well.
    token_.set(kToken);
    // The limit on refusal logging lives outside the fixture, so refusals from an earlier test
    // would otherwise use up the lines that a later one expects.
    reset_refusal_log_limit();
  }
  ~RequestProtocolTest() override { std::filesystem::remove_all(jobs_dir_); }

  // Cuts the waits to one millisecond, so commands that poll or pause do not slow the tests.
  static HelperTimings fast() {
    HelperTimings timings;
    timings.start_poll_interval = timings.stop_poll_interval = std::chrono::milliseconds(1);
    timings.dns_delay = timings.restart_pause = std::chrono::milliseconds(1);
    return timings;
  }

  // Members are built in this order, whatever the constructor's list says. The tools must come
  // before the DNS and job handling, and the token store and both of those before the dispatcher,
  // which is given all four.
  std::filesystem::path jobs_dir_;
  FakeTools tools_;
  SystemDns dns_;
  TokenStore token_;
  ServiceJobs jobs_;
  RequestDispatcher dispatcher_;
};

struct LineCase {
  std::string line;
  std::optional<std::string> reply;  // none: the connection closes without a reply
  // False means that the line must not cause a single tool call, which matters most for refused
  // requests.
  bool runs_tools = false;
};

TEST_F(RequestProtocolTest, AnswersEachRawLineExactly) {
  const std::string t = "\"token\":\"" + kToken + "\"";
  // The line feed is a separate ordinary literal, because a raw string would keep a backslash and
  // an "n". Replies list their keys alphabetically, so "error" stands before "ok".
  const std::string unauthorized = R"({"error":"unauthorized","ok":false})"
                                   "\n";
  const std::string unknown = R"({"error":"unknown command","ok":false})"
                              "\n";
  const std::string refused_name = R"({"error":"invalid service name","ok":false})"
                                   "\n";
  const std::string pong = R"({"ok":true,"pong":true})"
                           "\n";
  // The cases fix the order of checks: the command name first, then the token, then the service
  // name and the path. So "foo" without a token is unknown rather than unauthorized, and ping
  // ignores a wrong token. Columns count from 1: the status request takes 16 characters up to its
  // comma, 74 for the token and one brace, 91 in total, so the NUL after it is reported at column
  // 92.
  const std::vector<LineCase> cases = {
      {R"({"cmd":"ping"})", pong},
      {R"({"cmd":"ping","token":"wrong"})", pong},
      {"{\"cmd\":\"ping\"}\r", pong},
      {R"({"cmd":"foo"})", unknown},
      {R"({"cmd":"foo",)" + t + "}", unknown},
      {R"({"cmd":"PING"})", unknown},
      {R"({"token":"x"})", unknown},
      {"[1,2]", unknown},
      {R"({"cmd":"status"})", unauthorized},
      {R"({"cmd":"status","token":5})", unauthorized},
      {R"({"cmd":"status","token":")" + kToken.substr(1) + "\"}", unauthorized},
      {R"({"cmd":"status","token":")" + kToken.substr(0, 63) + "d\"}", unauthorized},
      {R"({"cmd":"status",)" + t + "}", R"({"ok":true,"pid":null,"state":"not_installed"})"
                                        "\n"},
      {R"({"cmd":"status","service":"../../etc/x",)" + t + "}", refused_name},
      {R"({"cmd":"install","service":"helper",)" + t + "}", refused_name},
      {R"({"cmd":"stop","service":"Helper",)" + t + "}", refused_name},
      {R"({"cmd":"uninstall","service":"HELPER",)" + t + "}", refused_name},
      {R"({"cmd":"start","service":"a\u0001b",)" + t + "}", refused_name},
      {R"({"cmd":"start","service":"a\u007fb",)" + t + "}", refused_name},
      {R"({"cmd":"start",)" + t + "}", R"({"error":"service_not_found","ok":false})"
                                       "\n"},
      {R"({"cmd":"start","config_path":"x.json",)" + t + "}",
       R"({"error":"invalid config_path: not an absolute path","ok":false})"
       "\n"},
      {R"({"cmd":"restart","config_path":"/a\u0000b",)" + t + "}",
       R"({"error":"invalid config_path: control character in path","ok":false})"
       "\n"},
      {R"({"cmd":"clear_proxy","service":"helper",)" + t + "}", "{\"ok\":true}\n", true},
      {"hello", R"({"error":"expected value at line 1 column 1","ok":false})"
                "\n"},
      {R"({"cmd":"ping"} x)", R"({"error":"trailing characters at line 1 column 16","ok":false})"
                              "\n"},
      {R"({"cmd":)", R"({"error":"EOF while parsing a value at line 1 column 8","ok":false})"
                     "\n"},
      // One JSON value and nothing else: no NUL-cut tail, no byte-order mark.
      {std::string("{\"cmd\":\"ping\"}\0junk", 19),
       R"({"error":"trailing characters at line 1 column 15","ok":false})"
       "\n"},
      {std::string(R"({"cmd":"status",)" + t + "}") + '\0' + "x",
       R"({"error":"trailing characters at line 1 column 92","ok":false})"
       "\n"},
      {"\xEF\xBB\xBF{\"cmd\":\"ping\"}",
       R"({"error":"expected value at line 1 column 1","ok":false})"
       "\n"},
      // Beyond a double's range: the reader throws a different exception for these.
      {R"({"cmd":1e999})", R"({"error":"number out of range at line 1 column 12","ok":false})"
                           "\n"},
      {R"({"cmd":"stop",)" + t + R"(,"x":[-1)" + std::string(400, '0') + "]}",
       R"({"error":"number out of range at line 1 column 496","ok":false})"
       "\n"},
      {"", std::nullopt},
      {"  \t ", std::nullopt},
      {"\r", std::nullopt},
      {"{\"cmd\":\"ping\",\"x\":\"\xff\"}", std::nullopt},
  };
  for (const auto& c : cases) {
    // The recorded calls pile up over the whole loop, so each case compares with the count just
    // before it.
    auto before = tools_.lines().size();
    LineOutcome outcome = dispatcher_.handle_line(c.line);
    EXPECT_EQ(outcome.reply, c.reply) << c.line;
    // The connection is to be closed exactly when there is no reply; a refused or malformed
    // request leaves it open.
    EXPECT_EQ(outcome.close, !c.reply.has_value()) << c.line;
    EXPECT_EQ(tools_.lines().size() > before, c.runs_tools) << c.line;
  }
}

TEST_F(RequestProtocolTest, ParseErrorsAfterLongTokensAreDescribedWithoutDeepMatching) {
  // The reader quotes the whole long token in its message; describing it must stay cheap (it
  // once recursed per character and overflowed the stack).
  std::string line = "{\"a\":\"" + std::string(60000, 'a') + "\x01\"}";
  // Six characters precede the 60000 letters, which puts the control character at column 60007.
  LineOutcome outcome = dispatcher_.handle_line(line);
  ASSERT_TRUE(outcome.reply);
  EXPECT_TRUE(outcome.reply->starts_with(R"({"error":"invalid string: control character U+0001)"))
      << *outcome.reply;
  EXPECT_TRUE(outcome.reply->ends_with("at line 1 column 60007\",\"ok\":false}\n"))
      << *outcome.reply;
}

TEST_F(RequestProtocolTest, LogsRefusalsWithTheCommandText) {
  // Has to exist before the requests, or their log lines would not be captured.
  LogCapture log;
  dispatcher_.handle_line(R"({"cmd":"foo","token":"x"})");
  dispatcher_.handle_line(R"({"cmd":"status","token":"x"})");
  // The JSON escape decodes to a real line feed; the log writes it as \x0a, so a command text
  // cannot start a log line of its own.
  dispatcher_.handle_line(R"({"cmd":"a\nb"})");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[helper] 拒绝未知指令: foo\n",
                             "[helper] token 验证失败，拒绝指令: status\n",
                             "[helper] 拒绝未知指令: a\\x0ab\n",
                         }));
}

TEST_F(RequestProtocolTest, RefusalsAreLoggedShortAndAtALimitedRate) {
  LogCapture log;
  std::string huge(100000, 'x');
  // Goes straight to the dispatcher, since a connection refuses a line of this length before it is
  // handled.
  dispatcher_.handle_line(R"({"cmd":")" + huge + R"("})");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_LT(log.lines()[0].size(), 300u);
  EXPECT_NE(log.lines()[0].find("…(100000 bytes)"), std::string::npos);
  for (int i = 0; i < 1000; ++i) dispatcher_.handle_line(R"({"cmd":"foo"})");
  // Each reply still comes; the log holds one window's worth of lines.
  EXPECT_EQ(*dispatcher_.handle_line(R"({"cmd":"foo"})").reply,
            "{\"error\":\"unknown command\",\"ok\":false}\n");
  // The huge command counts towards the same limit, so the bound covers its line together with
  // those of the 1001 short requests.
  EXPECT_LE(log.lines().size(), static_cast<std::size_t>(LogLimits{}.burst));
}

TEST(TokenTest, ComparesWholeTokensAndNeverAcceptsAnEmptyOne) {
  EXPECT_TRUE(token_matches("abc", "abc"));
  EXPECT_FALSE(token_matches("abd", "abc"));
  EXPECT_FALSE(token_matches("ab", "abc"));
  // Two empty strings are equal and still do not match; otherwise a store without a token would
  // accept a request with an empty one.
  EXPECT_FALSE(token_matches("", ""));
  TokenStore store;
  EXPECT_FALSE(store.matches(""));
}

TEST(TokenTest, IsSixtyFourLowercaseHexDigitsAndNewEachTime) {
  auto first = make_token();
  auto second = make_token();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*first, *second);
  // The length is given because the first byte is NUL. Each byte yields two digits, so 00 keeps
  // its leading zero.
  EXPECT_EQ(hex_lower(std::string("\x00\xab\xff", 3)), "00abff");
}

// One parser for the daemon's job, the service jobs and the administrator step's arguments.
TEST(CallerUidTest, AcceptsOnlyDigitsWithinTheIdsAUserCanHave) {
  // The largest accepted id is 2147483647, and one more is refused. 4294967296 would become 0, the
  // id of root, if it were cut to 32 bits, so the range has to be checked before narrowing.
  EXPECT_EQ(parse_caller_uid("501"), 501u);
  EXPECT_EQ(parse_caller_uid("0"), 0u);
  EXPECT_EQ(parse_caller_uid("2147483647"), 2147483647u);
  for (const char* bad : {"-501", "+501", " 501", "501 ", "5a", "", "+", "4294967296", "++1",
                          "4294967295", "4294967294", "2147483648", "99999999999"}) {
    EXPECT_FALSE(parse_caller_uid(bad)) << bad;
  }
}

// Bytes written to a connection, everything read back until the daemon closes it.
std::string converse(RequestDispatcher& dispatcher, const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  // Ownership of the second descriptor passes to the server thread, whose handler closes it when
  // done; that close is what ends the read loop below.
  std::thread server([&dispatcher, fd = fds[1]] { handle_client(UniqueFd(fd), dispatcher); });
  // Writing happens beside reading, because with long input and unread replies both socket buffers
  // could fill and both sides would wait for ever.
  std::thread writer([&] {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // The daemon may close before everything is sent, as with an over-long line. The flag turns
      // the signal that would end the test program into an error return.
      ssize_t n = send(ours.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closes one direction, so the daemon sees the end of the input while its replies can still be
    // read.
    shutdown(ours.get(), SHUT_WR);
  });
  std::string received;
  char buffer[4096];
  ssize_t n;
  while ((n = read(ours.get(), buffer, sizeof buffer)) > 0) received.append(buffer, n);
  writer.join();
  server.join();
  return received;
}

TEST_F(RequestProtocolTest, FramesLinesOnOneConnection) {
  const std::string pong = "{\"ok\":true,\"pong\":true}\n";
  EXPECT_EQ(converse(dispatcher_, "{\"cmd\":\"ping\"}\n{\"cmd\":\"ping\"}\r\n{\"cmd\":\"ping\"}\n"),
            pong + pong + pong);
  // The last line needs no line feed; a line may arrive in any number of pieces.
  EXPECT_EQ(converse(dispatcher_, "{\"cmd\":\"ping\"}"), pong);
  // The letter "n" could begin null, so the fault is found at column 2, whereas "hello" fails at
  // column 1. A malformed line leaves the connection open for the next one.
  EXPECT_EQ(converse(dispatcher_, "nope\n{\"cmd\":\"ping\"}\n"),
            "{\"error\":\"expected value at line 1 column 2\",\"ok\":false}\n" + pong);
  // A blank line ends the connection, also when a request follows in the same write.
  EXPECT_EQ(converse(dispatcher_, "{\"cmd\":\"ping\"}\n  \n{\"cmd\":\"ping\"}\n"), pong);
  EXPECT_EQ(converse(dispatcher_, ""), "");
}

TEST_F(RequestProtocolTest, ClosesAConnectionThatBringsNoCompleteLineInTime) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd ours(fds[0]);
  std::thread server([this, fd = fds[1]] {
    handle_client(UniqueFd(fd), dispatcher_, std::chrono::milliseconds(300));
  });
  // A served line restarts the clock; half a line then never finishes.
  ASSERT_EQ(send(ours.get(), "{\"cmd\":\"ping\"}\n{\"cmd\"", 19, MSG_NOSIGNAL), 19);
  std::string received;
  char buffer[256];
  ssize_t n;
  while ((n = read(ours.get(), buffer, sizeof buffer)) > 0) received.append(buffer, n);
  server.join();
  EXPECT_EQ(received, "{\"ok\":true,\"pong\":true}\n");
}

TEST_F(RequestProtocolTest, RefusesAnOverLongLineAndCloses) {
  // The bound lies between the two padded requests, which have 65021 and 70021 bytes before the
  // line feed. The ping after the longer one gets no answer, which shows that the rest of the
  // input is dropped with the connection.
  const std::string too_long = "{\"error\":\"request line too long\",\"ok\":false}\n";
  std::string padded = "{\"cmd\":\"ping\",\"x\":\"" + std::string(70000, 'a') + "\"}\n";
  EXPECT_EQ(converse(dispatcher_, padded + "{\"cmd\":\"ping\"}\n"), too_long);
  // Also when the line never ends.
  EXPECT_EQ(converse(dispatcher_, std::string(200000, ' ')), too_long);
  // A line just within the bound is served.
  std::string within = "{\"cmd\":\"ping\",\"x\":\"" + std::string(65000, 'a') + "\"}\n";
  EXPECT_EQ(converse(dispatcher_, within), "{\"ok\":true,\"pong\":true}\n");
}

}  // namespace
}  // namespace quelvarin::helper
