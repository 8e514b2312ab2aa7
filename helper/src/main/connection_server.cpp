#include "connection_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client_connection.h"
#include "common/fatal.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "helper_log.h"
#include "line_framer.h"

namespace quelvarin::helper {
namespace {

using Clock = std::chrono::steady_clock;

enum class State { kReading, kQueued, kHandling, kWriting };

struct Connection {
  UniqueFd fd;
  LineFramer framer;
  State state = State::kReading;
  Clock::time_point waiting_since;
  Clock::time_point deadline;
  std::string line;
  std::string out;
  bool at_end = false;
  bool close_after_reply = false;
};

struct Finished {
  std::uint64_t id;
  LineOutcome outcome;
};

bool is_unix_peer(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
         address.ss_family == AF_UNIX;
}

class Server {
 public:
  Server(int listener, RequestDispatcher& dispatcher, const ServerLimits& limits)
      : listener_(listener), dispatcher_(dispatcher), limits_(limits) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      fatal_stop(fmt::format("[helper] 无法创建内部管道: {}", os_error_text(errno)));
    }
    wake_read_ = UniqueFd(fds[0]);
    wake_write_ = UniqueFd(fds[1]);
  }

  [[noreturn]] void run() {
    std::vector<pollfd> watched;
    std::vector<std::uint64_t> ids;
    while (true) {
      auto now = Clock::now();
      expire(now);
      watched.clear();
      ids.clear();
      watched.push_back({listener_, POLLIN, 0});
      watched.push_back({wake_read_.get(), POLLIN, 0});
      auto next_deadline = now + std::chrono::seconds(1);
      for (auto& [id, connection] : connections_) {
        short events = connection.state == State::kReading   ? POLLIN
                       : connection.state == State::kWriting ? POLLOUT
                                                             : 0;
        if (events == 0) continue;
        watched.push_back({connection.fd.get(), events, 0});
        ids.push_back(id);
        next_deadline = std::min(next_deadline, connection.deadline);
      }
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_deadline - now);
      int ready =
          poll(watched.data(), watched.size(), static_cast<int>(std::max<long>(0, wait.count())));
      if (ready < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      now = Clock::now();
      if (watched[1].revents != 0) take_finished(now);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        short revents = watched[i + 2].revents;
        if (revents == 0) continue;
        auto found = connections_.find(ids[i]);
        if (found == connections_.end()) continue;
        if (found->second.state == State::kReading) {
          read_from(ids[i], now);
        } else if (found->second.state == State::kWriting) {
          write_to(ids[i], now);
        }
      }
      if (watched[0].revents != 0) accept_new(now);
      start_queued();
    }
  }

 private:
  void close(std::uint64_t id) { connections_.erase(id); }

  void expire(Clock::time_point now) {
    for (auto it = connections_.begin(); it != connections_.end();) {
      bool timed = it->second.state == State::kReading || it->second.state == State::kWriting;
      // No complete request in time, or a reply the client does not take: closed without a word.
      if (timed && now >= it->second.deadline) {
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void wait_for_request(Connection& connection, Clock::time_point now) {
    connection.state = State::kReading;
    connection.waiting_since = now;
    connection.deadline = now + limits_.read_limit;
  }

  void reply(Connection& connection, std::string text, Clock::time_point now) {
    connection.out = std::move(text);
    connection.state = State::kWriting;
    connection.deadline = now + limits_.write_limit;
  }

  // Takes the next buffered request line, if any, once the connection waits for one.
  void advance(std::uint64_t id, Clock::time_point now) {
    Connection& connection = connections_.at(id);
    if (connection.state != State::kReading) return;
    auto next = connection.at_end ? connection.framer.finish(connection.line)
                                  : connection.framer.next(connection.line);
    if (next == LineFramer::Next::kTooLong) {
      connection.close_after_reply = true;
      reply(connection, wire_line(error_reply(kLineTooLong)), now);
      return;
    }
    if (next == LineFramer::Next::kLine) {
      connection.state = State::kQueued;
      queued_.push_back(id);
      return;
    }
    if (connection.at_end) close(id);
  }

  void read_from(std::uint64_t id, Clock::time_point now) {
    Connection& connection = connections_.at(id);
    char buffer[8192];
    ssize_t n = recv(connection.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) close(id);
      return;
    }
    if (n == 0) {
      connection.at_end = true;
    } else {
      connection.framer.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    advance(id, now);
  }

  void write_to(std::uint64_t id, Clock::time_point now) {
    Connection& connection = connections_.at(id);
    while (!connection.out.empty()) {
      ssize_t n = send(connection.fd.get(), connection.out.data(), connection.out.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) {
        close(id);
        return;
      }
      connection.out.erase(0, static_cast<std::size_t>(n));
    }
    if (connection.close_after_reply || connection.at_end) {
      close(id);
      return;
    }
    wait_for_request(connection, now);
    advance(id, now);
  }

  void accept_new(Clock::time_point now) {
    // A bounded number a round, so the connections already open are watched in between.
    for (int round = 0; round < 32; ++round) {
      UniqueFd fd(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        helper_log(fmt::format("连接错误: {}", os_error_text(errno)));
        // Out of descriptors or memory: the next accept would fail the same way at once.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
      }
      if (!is_unix_peer(fd.get())) {
        helper_log("连接错误: not a unix-domain connection");
        continue;
      }
      if (connections_.size() >= limits_.max_connections && !make_room()) {
        helper_log("连接错误: too many connections");
        continue;
      }
      std::uint64_t id = next_id_++;
      Connection& connection = connections_[id];
      connection.fd = std::move(fd);
      wait_for_request(connection, now);
    }
  }

  // Closes the connection that has waited longest for a request line; false when every open
  // connection has a request in hand.
  bool make_room() {
    auto oldest = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (it->second.state != State::kReading) continue;
      if (oldest == connections_.end() || it->second.waiting_since < oldest->second.waiting_since) {
        oldest = it;
      }
    }
    if (oldest == connections_.end()) return false;
    connections_.erase(oldest);
    helper_log("连接错误: too many connections, the longest waiting one was closed");
    return true;
  }

  void start_queued() {
    while (handling_ < limits_.max_requests && !queued_.empty()) {
      std::uint64_t id = queued_.front();
      queued_.pop_front();
      auto found = connections_.find(id);
      if (found == connections_.end() || found->second.state != State::kQueued) continue;
      // No thread to be had (out of memory or threads): the request waits in the queue for
      // the next round instead of ending the daemon.
      try {
        std::thread([this, id, line = found->second.line] { finish(id, handle(line)); }).detach();
      } catch (const std::exception& error) {
        queued_.push_front(id);
        helper_log(fmt::format("连接错误: 无法启动连接线程: {}", loggable(error.what())));
        return;
      }
      found->second.state = State::kHandling;
      ++handling_;
    }
  }

  // One request's failure must not end the daemon under every other connection (a stop half
  // done would leave the system DNS on a dead interface): the connection ends instead.
  LineOutcome handle(const std::string& line) {
    try {
      return dispatcher_.handle_line(line);
    } catch (const std::exception& error) {
      helper_log(fmt::format("连接错误: {}", loggable(error.what())));
    } catch (...) {
      helper_log("连接错误: unknown failure");
    }
    return LineOutcome{std::nullopt, true};
  }

  void finish(std::uint64_t id, LineOutcome outcome) {
    {
      std::lock_guard lock(finished_mutex_);
      finished_.push_back({id, std::move(outcome)});
    }
    char byte = 1;
    (void)write(wake_write_.get(), &byte, 1);
  }

  void take_finished(Clock::time_point now) {
    char drain[256];
    while (read(wake_read_.get(), drain, sizeof drain) > 0) {
    }
    std::vector<Finished> done;
    {
      std::lock_guard lock(finished_mutex_);
      done.swap(finished_);
    }
    for (Finished& item : done) {
      --handling_;
      auto found = connections_.find(item.id);
      if (found == connections_.end()) continue;
      Connection& connection = found->second;
      if (item.outcome.close) connection.close_after_reply = true;
      if (item.outcome.reply) {
        reply(connection, std::move(*item.outcome.reply), now);
        write_to(item.id, now);
      } else if (connection.close_after_reply || connection.at_end) {
        close(item.id);
      } else {
        wait_for_request(connection, now);
        advance(item.id, now);
      }
    }
  }

  int listener_;
  RequestDispatcher& dispatcher_;
  ServerLimits limits_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::map<std::uint64_t, Connection> connections_;
  std::deque<std::uint64_t> queued_;
  int handling_ = 0;
  std::uint64_t next_id_ = 1;
  std::mutex finished_mutex_;
  std::vector<Finished> finished_;
};

}  // namespace

void serve_connections(int listener, RequestDispatcher& dispatcher, const ServerLimits& limits) {
  // Accepting never waits: the one thread also watches every open connection.
  int flags = fcntl(listener, F_GETFL);
  if (flags < 0 || fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
    fatal_stop(fmt::format("[helper] 无法设置 socket: {}", os_error_text(errno)));
  }
  static Server* server = new Server(listener, dispatcher, limits);
  server->run();
}

}  // namespace quelvarin::helper
