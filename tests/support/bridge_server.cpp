// A loopback stand-in for the window's bridge, so browser tests reach the real command layer:
//
//   bridge-server [PORT]     (PORT 0 or absent: a free one; prints "listening on 127.0.0.1:PORT")
//
// POST (any path) with the JSON body {cmd, args} answers {"ok": value} or {"error": text}, as the
// shell's script message handler resolves or rejects; {cmd, bytes: base64} is a call with raw
// bytes as its payload, as the window's bridge carries them. "plugin:" calls are the shell's own
// operations: they are recorded in order and answered with null ("plugin:event|listen" with a
// listener number); GET /calls gives the record as [{cmd, args}, ...]. One request per
// connection. Runs until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "headless_app.h"
#include "main/dispatcher.h"

namespace {

using quelvarin::shell::Answer;
using quelvarin::testing::HeadlessApp;

// Limits both the bytes gathered while looking for the end of the headers and the body length a
// client may declare.
constexpr std::size_t kMaxRequest = 64 * 1024 * 1024;

// The parts of a request that the server uses. The path is the raw target, query string included,
// so "/calls?x" is not "/calls". The origin is kept for respond to echo.
struct Request {
  std::string method;
  std::string path;
  std::string origin;
  std::string body;
};

// Owns one descriptor and closes it on every way out of the scope. Copying is deleted because two
// owners would close the same number twice, by then possibly another connection's.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads one request, headers first and then exactly the declared body. A closed connection, a
// receive timeout, a malformed request line or too large a size gives nullopt, upon which serve
// closes the connection without an answer.
std::optional<Request> read_request(int fd) {
  std::string data;
  char buffer[65536];
  std::size_t header_end = std::string::npos;
  // The whole text is searched again after each read, since the blank line may be split between
  // two of them. Bytes after it belong to the body and are picked up below.
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || data.size() > kMaxRequest) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  Request request;
  std::size_t content_length = 0;
  std::size_t line_start = 0;
  bool first = true;
  while (line_start < header_end) {
    std::size_t line_end = data.find("\r\n", line_start);
    std::string line = data.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      first = false;
      // For "POST /x HTTP/1.1" the spaces are at 4 and 7, so the path is the two characters from
      // 5. A line with fewer than two spaces is refused.
      std::size_t a = line.find(' ');
      std::size_t b = line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos) return std::nullopt;
      request.method = line.substr(0, a);
      request.path = line.substr(a + 1, b - a - 1);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    // With nothing but blanks after the colon the search gives npos, and erase then clears the
    // whole value.
    value.erase(0, value.find_first_not_of(" \t"));
    if (name == "content-length") content_length = std::strtoull(value.c_str(), nullptr, 10);
    if (name == "origin") request.origin = value;
  }
  // Checked before more is received, so a huge declared length is turned down without reading its
  // body.
  if (content_length > kMaxRequest) return std::nullopt;
  request.body = data.substr(header_end + 4);
  while (request.body.size() < content_length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  // Drops whatever arrived beyond the declared length. Without a Content-Length header the length
  // is 0 and the body ends up empty, even if bytes were sent.
  request.body.resize(content_length);
  return request;
}

// Writes the head and body as one text. The caller's origin is echoed, or "*" sent without one, so
// a page served from another port can read the answer; Vary tells caches that the answer depends
// on it.
void respond(int fd, const Request& request, int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 204 ? "No Content" : "Bad Request";
  std::string allow_origin = request.origin.empty() ? "*" : request.origin;
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nAccess-Control-Allow-Origin: " + allow_origin +
      "\r\nAccess-Control-Allow-Methods: GET, POST, OPTIONS"
      "\r\nAccess-Control-Allow-Headers: content-type"
      "\r\nVary: Origin\r\nConnection: close\r\n\r\n";
  std::string all = head + body;
  std::size_t sent = 0;
  while (sent < all.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a client that has
    // gone into an error return; otherwise SIGPIPE would end the whole server.
    ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// The answer's text goes into the line as the window's bridge hands it over, never read back.
std::string answer_body(const Answer& answer) {
  if (!answer) {
    // The replace handler puts a substitute character in place of invalid UTF-8, where a plain
    // dump would throw.
    return nlohmann::ordered_json{{"error", answer.error()}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  std::string body = R"({"ok":)";
  if (const quelvarin::JsonText* text = answer->text()) {
    body += text->view();
  } else {
    body += answer->dump();
  }
  body += '}';
  return body;
}

// Gathers six bits per character and emits a byte whenever eight are waiting; count is the number
// still waiting. "TQ==" gives 19 and 16, so bits is 1232 with count 12, and 1232 >> 4 is 77, the
// letter M. Decoding stops at the first "=" and drops leftover bits; any other character outside
// the alphabet, a line break too, fails the whole text.
std::optional<std::vector<std::uint8_t>> base64_decode(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    auto at = kAlphabet.find(c);
    if (at == std::string::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    if ((count += 6) >= 8) {
      count -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> count));
    }
  }
  return out;
}

// Shared by all connection threads. mutex_ guards the record of calls and the listener counter;
// commands do not take it, so a slow one does not hold up the others.
class BridgeServer {
 public:
  explicit BridgeServer(std::shared_ptr<HeadlessApp> app) : app_(std::move(app)) {}

  void serve(int client) {
    Fd fd(client);
    // A client that sends nothing for ten seconds makes recv fail, which ends its thread instead
    // of leaving it waiting for good.
    timeval timeout{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto request = read_request(client);
    if (!request) return;
    if (request->method == "OPTIONS") return respond(client, *request, 204, "");
    if (request->method == "GET" && request->path == "/calls") {
      std::lock_guard lock(mutex_);
      return respond(client, *request, 200, calls_.dump());
    }
    if (request->method != "POST") return respond(client, *request, 400, R"({"error":"POST"})");
    // With exceptions off, bad JSON gives a discarded value. That is not an object, so the next
    // test catches it as well.
    auto message = nlohmann::json::parse(request->body, nullptr, false);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      return respond(client, *request, 400, R"({"error":"invalid bridge message"})");
    }
    std::string cmd = message["cmd"];
    // Looked at before the "plugin:" prefix, so a call with a bytes string goes to the dispatcher
    // whatever its name. If bytes is not a string it is ignored and args is used.
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
      auto data = base64_decode(bytes->get<std::string>());
      if (!data) return respond(client, *request, 400, R"({"error":"invalid bytes"})");
      return respond(client, *request, 200, answer_body(dispatch(cmd, std::move(*data))));
    }
    nlohmann::json args = message.value("args", nlohmann::json::object());
    if (cmd.starts_with("plugin:")) {
      return respond(client, *request, 200, answer_body(plugin(cmd, args)));
    }
    respond(client, *request, 200, answer_body(dispatch(cmd, std::move(args))));
  }

 private:
  Answer plugin(const std::string& cmd, const nlohmann::json& args) {
    std::lock_guard lock(mutex_);
    calls_.push_back({{"cmd", cmd}, {"args", args}});
    // Numbers start at 1 and do not repeat, since the counter changes only under the lock.
    if (cmd == "plugin:event|listen") return nlohmann::ordered_json(++listeners_);
    return nlohmann::ordered_json(nullptr);
  }

  // Commands run as the shell runs them: dispatched on the main thread, answered from wherever
  // the command finishes.
  Answer dispatch(const std::string& cmd, quelvarin::shell::Payload args) {
    // The promise is shared because std::function needs copyable closures and a promise can only
    // be moved. Sharing also keeps it alive until set_value has returned, even if this method has
    // already left with the result.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto result = answered->get_future();
    app_->run_on_main_thread([app = app_, cmd, args = std::move(args), answered]() mutable {
      quelvarin::shell::Invocation invocation{
          cmd, std::move(args), app,
          quelvarin::shell::Responder([answered](Answer a) { answered->set_value(std::move(a)); })};
      if (!quelvarin::dispatch_command(std::move(invocation))) {
        invocation.responder.reject("Command " + cmd + " not found");
      }
    });
    return result.get();
  }

  std::shared_ptr<HeadlessApp> app_;
  std::mutex mutex_;
  nlohmann::json calls_ = nlohmann::json::array();
  int listeners_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number gives 0, which asks the system for a free port.
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a restarted server bind the same port while old connections are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 128) != 0) {
    std::fprintf(stderr, "bridge-server: %s\n", std::strerror(errno));
    return 1;
  }
  // Reads the bound address back, as port 0 has by now been replaced by the real one.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
  // Output to a pipe is buffered, so without the flush a test waiting for this line would not see
  // it. Clients may connect at once, since the socket is already listening.
  std::fflush(stdout);

  auto app = std::make_shared<HeadlessApp>();
  BridgeServer server(app);
  // Accepting has a thread of its own because the main thread must stay free to run the queued
  // commands. The detached threads may hold a reference to server, as main never returns.
  std::thread([&server, listener] {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // An interrupted call or a client that left before being accepted concerns one attempt
        // only; other errors end the process.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        std::fprintf(stderr, "bridge-server: accept: %s\n", std::strerror(errno));
        std::exit(1);
      }
      std::thread([&server, client] { server.serve(client); }).detach();
    }
  }).detach();
  // drain_main_thread returns after a quiet second, so it is called again for good. New work wakes
  // it at once and does not wait for the second to pass.
  for (;;) app->drain_main_thread(1000, 1000);
}
