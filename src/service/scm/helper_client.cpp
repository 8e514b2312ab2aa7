/*
 * Talks to the privileged daemon over a Unix stream socket, opening a new connection for each
 * request. A call connects, sets its time-outs, adds the token unless it is a ping, sends one line
 * and reads up to the first line feed; the parsed reply then goes to helper::reply_result, which
 * decides between success and failure. The ping functions reduce that outcome to a bool and share
 * a ChangedLine that remembers the last failure printed. Failures of the exchange come back as
 * text in std::expected, the JSON parser's exceptions included.
 */
#include "service/scm/helper_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/helper_protocol.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "common/whitespace.h"

namespace quelvarin::scm {
namespace detail {
namespace {

// The size of one read, not a limit on the reply: read_line joins as many chunks as the line
// needs.
constexpr std::size_t kReadChunk = 8192;

// The token file's content without surrounding white space; empty when it cannot be read, so
// that the daemon answers with its own refusal.
std::string read_token(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(content)) return {};
  return std::string(trim_whitespace(content));
}

void set_timeout(int fd, int option, std::chrono::seconds value) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(value.count());
  tv.tv_usec = 0;
  // Without the time-out the exchange still works; it only waits longer.
  (void)setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a connection the daemon has closed gives an EPIPE error here; a SIGPIPE
    // would by default end the application.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) return std::unexpected(std::string("failed to write whole buffer"));
    // send may take only part of the bytes: if 60 of 100 are accepted, the view now starts at the
    // 61st and the loop sends the other 40.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Bytes up to and including the first line feed, or to the end of the stream.
std::expected<std::string, std::string> read_line(int fd) {
  std::string line;
  char buffer[kReadChunk];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An expired SO_RCVTIMEO arrives here as EAGAIN and is not retried, so a silent daemon ends
      // the wait.
      return std::unexpected(os_error_text(errno));
    }
    if (n == 0) break;
    const char* end = static_cast<const char*>(memchr(buffer, '\n', static_cast<std::size_t>(n)));
    if (end != nullptr) {
      // The line feed is kept: found at index 4, it makes 5 bytes. Anything after it in the chunk
      // is dropped, as a connection carries a single reply.
      line.append(buffer, static_cast<std::size_t>(end - buffer + 1));
      break;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole line, because a multi-byte character may be split between two reads.
  if (!is_valid_utf8(line))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return line;
}

std::string parser_message(const nlohmann::json::exception& e) {
  // The library's own prefix ("[json.exception.parse_error.101] ") says nothing to a user.
  std::string_view text = e.what();
  if (text.starts_with('[')) {
    auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace

const HelperEndpoint& system_endpoint() {
  static const HelperEndpoint endpoint{std::string(helper::kSocketPath),
                                       std::string(helper::kTokenPath)};
  return endpoint;
}

std::expected<nlohmann::json, std::string> helper_request_at(const HelperEndpoint& endpoint,
                                                             const nlohmann::json& request) {
  UniqueFd writer{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!writer) return std::unexpected(fmt::format("无法连接到 Helper: {}", os_error_text(errno)));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too, hence >= : with the 104 bytes macOS gives sun_path, the
  // longest path is 103.
  if (endpoint.socket_path.size() >= sizeof address.sun_path) {
    return std::unexpected(fmt::format("无法连接到 Helper: {}", os_error_text(ENAMETOOLONG)));
  }
  std::memcpy(address.sun_path, endpoint.socket_path.c_str(), endpoint.socket_path.size() + 1);
  int rc;
  do {
    rc = connect(writer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(fmt::format("无法连接到 Helper: {}", os_error_text(errno)));

  // Set before the first send. Each limit holds for a single read or send call, not for the
  // exchange as a whole.
  set_timeout(writer.get(), SO_RCVTIMEO, endpoint.receive_timeout);
  set_timeout(writer.get(), SO_SNDTIMEO, endpoint.send_timeout);

  // For a ping the token file is not even opened.
  nlohmann::json outgoing = helper::is_ping_request(request)
                                ? request
                                : helper::with_token(request, read_token(endpoint.token_path));

  // The duplicate refers to the same socket, so the time-outs set above hold for it as well. Made
  // before sending, so that a failure here leaves the daemon without a request.
  UniqueFd reader{fcntl(writer.get(), F_DUPFD_CLOEXEC, 0)};
  if (!reader) return std::unexpected(os_error_text(errno));

  if (auto sent = write_all(writer.get(), helper::wire_line(outgoing)); !sent) {
    return std::unexpected(fmt::format("发送指令失败: {}", sent.error()));
  }

  auto reply_line = read_line(reader.get());
  if (!reply_line) return std::unexpected(fmt::format("读取响应失败: {}", reply_line.error()));
  std::string& text = *reply_line;
  if (text.empty()) return std::unexpected(std::string("Helper 无响应"));
  // The line feed is missing when the stream ended first; the text is then parsed as it stands.
  // "{}\r\n" and "{}" both parse as "{}".
  if (text.ends_with('\n')) {
    text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
  }

  nlohmann::json reply;
  try {
    reply = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("解析响应失败: {}", parser_message(e)));
  }
  return helper::reply_result(reply);
}

bool ChangedLine::take(std::string_view text) {
  // Comparison and replacement happen under one lock, so two threads bringing the same new text
  // cannot both be told to print it.
  std::lock_guard lock(mutex_);
  if (last_ == text) return false;
  last_ = std::string(text);
  return true;
}

void ChangedLine::forget() {
  std::lock_guard lock(mutex_);
  last_.reset();
}

bool helper_ping_at(const HelperEndpoint& endpoint, ChangedLine& said) {
  auto reply = helper_request_at(endpoint, helper::ping_request());
  if (!reply) {
    std::string line = fmt::format("[scm] Helper 连接尝试中: {}\n", reply.error());
    if (said.take(line)) std::fwrite(line.data(), 1, line.size(), stderr);
    return false;
  }
  // Any successful reply ends the run of failures, even one that is not a pong; that case returns
  // false without printing a line.
  said.forget();
  return helper::is_pong_reply(*reply);
}

}  // namespace detail

std::expected<nlohmann::json, std::string> helper_request(const nlohmann::json& request) {
  return detail::helper_request_at(detail::system_endpoint(), request);
}

bool helper_ping() {
  static detail::ChangedLine said;
  return detail::helper_ping_at(detail::system_endpoint(), said);
}

}  // namespace quelvarin::scm
