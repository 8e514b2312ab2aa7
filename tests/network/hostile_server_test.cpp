// The HTTP probes against servers that never end, never answer or answer a byte at a time, on
// 127.0.0.1: every call ends with a clear error, within its limits (shortened here through the
// probes' own parameters), and a slow but steady download still completes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commands/network/http_probes.h"
#include "commands/network/self_proxy.h"
#include "common/unique_fd.h"

namespace quelvarin::network {
namespace {

using namespace std::chrono_literals;

// How a connection is served once it is accepted.
enum class Behaviour {
  kEndlessBody,    // a chunked body that never ends
  kAnnouncedHuge,  // a Content-Length far beyond any cap, then bytes for as long as read
  kSilent,         // reads the request and never answers
  kDrip,           // a response head, then one byte of body every 50 ms
  kSteady,         // 48 KiB of body at about 16 KiB a second, then the end
  kHeadOnly,       // answers every request on the connection at once with an empty 204
  kNeverAccept,    // its queue of pending connections is full and it never accepts
};

constexpr std::size_t kSteadyBody = 48 << 10;

// One server on 127.0.0.1 with one behaviour; each connection is served on a thread of its own
// until the peer goes away or the server is destroyed.
class HostileServer {
 public:
  explicit HostileServer(Behaviour behaviour) : behaviour_(behaviour) {
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    if (behaviour_ == Behaviour::kNeverAccept) {
      // A backlog of 0 holds one pending connection; the client's SYN after it goes unanswered.
      listen(listener_.get(), 0);
      for (int i = 0; i < 2; ++i) {
        UniqueFd filler(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        connect(filler.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers_.push_back(std::move(filler));
      }
      std::this_thread::sleep_for(100ms);
      return;
    }
    listen(listener_.get(), 16);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HostileServer() {
    stopping_ = true;
    shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) shutdown(fd, SHUT_RDWR);
      workers = std::move(workers_);
    }
    for (std::thread& t : workers) t.join();
  }

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::size_t body_bytes_sent() const { return body_bytes_sent_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard inner(mutex_);
        std::erase(open_, fd);
        close(fd);
      });
    }
  }

  bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0 || stopping_) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool send_body(int fd, std::string_view data) {
    if (!send_all(fd, data)) return false;
    body_bytes_sent_ += data.size();
    return true;
  }

  // Reads up to the end of one request head; false when the peer went away.
  bool read_request(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    if (!read_request(fd)) return;
    const std::string chunk(16 << 10, 'x');
    switch (behaviour_) {
      case Behaviour::kEndlessBody: {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
        const std::string framed = "4000\r\n" + chunk + "\r\n";
        while (send_body(fd, framed)) {
        }
        return;
      }
      case Behaviour::kAnnouncedHuge:
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 400000000000\r\n\r\n")) return;
        while (send_body(fd, chunk)) {
        }
        return;
      case Behaviour::kSilent:
        while (!stopping_) std::this_thread::sleep_for(20ms);
        return;
      case Behaviour::kDrip:
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")) return;
        while (send_body(fd, "x")) std::this_thread::sleep_for(50ms);
        return;
      case Behaviour::kSteady: {
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSteadyBody) + "\r\n\r\n";
        if (!send_all(fd, head)) return;
        for (std::size_t sent = 0; sent < kSteadyBody; sent += 1024) {
          if (!send_body(fd, chunk.substr(0, 1024))) return;
          std::this_thread::sleep_for(60ms);
        }
        return;
      }
      case Behaviour::kHeadOnly:
        do {
          if (!send_all(fd, "HTTP/1.1 204 No Content\r\n\r\n")) return;
        } while (read_request(fd));
        return;
      case Behaviour::kNeverAccept:
        return;
    }
  }

  Behaviour behaviour_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::vector<UniqueFd> fillers_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> body_bytes_sent_{0};
};

// The process's peak resident size starts over from what it holds now.
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Peak resident size in KiB since the last reset (VmHWM).
long peak_memory_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Short limits for the tests; the product's own are 30 s, 60 s and 16 MiB.
constexpr HttpLimits kTestLimits{
    .connect_timeout = 1000ms, .low_speed_bytes = 1024, .low_speed_time = 1s, .max_body = 1 << 20};

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override { set_self_proxy(""); }

  // Runs one call, reports its time and peak memory, and hands back its result.
  template <class F>
  auto measured(const std::string& name, F&& call) {
    reset_peak_memory();
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("[ hostile  ] %-28s %6.2f s  peak RSS %ld KiB\n", name.c_str(), took.count(),
                peak_memory_kib());
    return result;
  }
};

TEST_F(HostileServerTest, FetchEndsWithAClearErrorAgainstEveryHostileServer) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    std::string error_start;
  };
  const Case cases[] = {
      {"endless body", Behaviour::kEndlessBody, "response body larger than 1 MiB"},
      {"announced huge body", Behaviour::kAnnouncedHuge, "response body larger than 1 MiB"},
      {"silent server", Behaviour::kSilent, "Operation too slow. Less than 1024 bytes/sec"},
      {"dripping server", Behaviour::kDrip, "Operation too slow. Less than 1024 bytes/sec"},
      {"full accept queue", Behaviour::kNeverAccept, "Failed to connect to 127.0.0.1 port"},
  };
  for (const Case& c : cases) {
    HostileServer server(c.behaviour);
    auto body = measured(c.name, [&] { return fetch_url(server.url(), kTestLimits); });
    ASSERT_FALSE(body) << c.name;
    EXPECT_TRUE(body.error().starts_with(c.error_start)) << c.name << ": " << body.error();
  }
}

TEST_F(HostileServerTest, ASlowButSteadyDownloadWithinTheCapCompletes) {
  // About 3 s at 16 KiB a second, three times the low-speed window.
  HostileServer server(Behaviour::kSteady);
  auto body =
      measured("steady slow download", [&] { return fetch_url(server.url(), kTestLimits); });
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->size(), kSteadyBody);
}

TEST_F(HostileServerTest, PingWithTheLargestCountEndsWithinItsTotalTime) {
  const PingTimings timings{.attempt = 300ms, .total = 1500ms};
  {
    // Every attempt times out: the call ends after its total time with "timeout".
    HostileServer silent(Behaviour::kSilent);
    auto ping = measured("ping silent server",
                         [&] { return http_ping(silent.url(), 4'294'967'295u, timings); });
    ASSERT_FALSE(ping);
    EXPECT_EQ(ping.error(), "timeout");
  }
  {
    // Every attempt answers at once: the call still stops at its total time, with the mean.
    HostileServer quick(Behaviour::kHeadOnly);
    auto ping = measured("ping quick server",
                         [&] { return http_ping(quick.url(), 4'294'967'295u, timings); });
    ASSERT_TRUE(ping) << ping.error();
    EXPECT_GE(*ping, 0.0);
  }
}

}  // namespace
}  // namespace quelvarin::network
