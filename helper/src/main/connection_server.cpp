#include "connection_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
  // The client's process, whose requests in hand are counted together.
  pid_t caller = 0;
  std::string line;
  DaemonCommand command = DaemonCommand::kPing;
  DaemonRequest request;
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

// The process at the other end (0 when the system does not say).
pid_t peer_process(int fd) {
#if defined(SO_PEERCRED)
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) return peer.pid;
#elif defined(LOCAL_PEERPID)
  pid_t pid = 0;
  socklen_t length = sizeof pid;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) == 0) return pid;
#endif
  return 0;
}

LineOutcome busy() {
  return LineOutcome{wire_line(error_reply(kBusy)), false};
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
        if (connection.state == State::kQueued) {
          next_deadline = std::min(next_deadline, connection.deadline);
        }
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
          if (flush(ids[i], now)) advance(ids[i], now);
        }
      }
      if (watched[0].revents != 0) accept_new(now);
      start_queued(now);
    }
  }

 private:
  void close(std::uint64_t id) { connections_.erase(id); }

  void expire(Clock::time_point now) {
    std::vector<std::uint64_t> overdue;
    for (auto it = connections_.begin(); it != connections_.end();) {
      State state = it->second.state;
      bool timed = state == State::kReading || state == State::kWriting;
      // No complete request in time, or a reply the client does not take: closed without a word.
      if (timed && now >= it->second.deadline) {
        it = connections_.erase(it);
        continue;
      }
      // No handler in time: the request is answered, and the client may ask again.
      if (state == State::kQueued && now >= it->second.deadline) overdue.push_back(it->first);
      ++it;
    }
    for (std::uint64_t id : overdue) {
      std::erase(queued_, id);
      release(connections_.at(id));
      if (settle(id, busy(), now)) advance(id, now);
    }
  }

  void wait_for_request(Connection& connection, Clock::time_point now) {
    connection.state = State::kReading;
    connection.waiting_since = now;
    connection.deadline = now + limits_.read_limit;
  }

  // The request of this connection no longer waits for or holds a handler.
  void release(Connection& connection) {
    auto load = caller_load_.find(connection.caller);
    if (load != caller_load_.end() && --load->second <= 0) caller_load_.erase(load);
  }

  // Writes what is left of the reply. True when all of it went and the connection waits for its
  // next request; false when the client must take the rest first or the connection was closed.
  bool flush(std::uint64_t id, Clock::time_point now) {
    Connection& connection = connections_.at(id);
    while (!connection.out.empty()) {
      ssize_t n = send(connection.fd.get(), connection.out.data(), connection.out.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n <= 0) {
        close(id);
        return false;
      }
      connection.out.erase(0, static_cast<std::size_t>(n));
    }
    if (connection.close_after_reply || connection.at_end) {
      close(id);
      return false;
    }
    wait_for_request(connection, now);
    return true;
  }

  // Gives the connection the outcome of its request. True when it then waits for its next
  // request (the reply, if any, written whole).
  bool settle(std::uint64_t id, LineOutcome outcome, Clock::time_point now) {
    Connection& connection = connections_.at(id);
    if (outcome.close) connection.close_after_reply = true;
    if (outcome.reply) {
      connection.out = std::move(*outcome.reply);
      connection.state = State::kWriting;
      connection.deadline = now + limits_.write_limit;
      return flush(id, now);
    }
    if (connection.close_after_reply || connection.at_end) {
      close(id);
      return false;
    }
    wait_for_request(connection, now);
    return true;
  }

  // Takes the buffered request lines in turn while the connection waits for one: those that run
  // nothing are answered here, an authorised command waits for a handler (or is answered "busy").
  void advance(std::uint64_t id, Clock::time_point now) {
    while (true) {
      auto found = connections_.find(id);
      if (found == connections_.end()) return;
      Connection& connection = found->second;
      if (connection.state != State::kReading) return;
      auto next = connection.at_end ? connection.framer.finish(connection.line)
                                    : connection.framer.next(connection.line);
      if (next == LineFramer::Next::kTooLong) {
        (void)settle(id, LineOutcome{wire_line(error_reply(kLineTooLong)), true}, now);
        return;
      }
      if (next != LineFramer::Next::kLine) {
        if (connection.at_end) close(id);
        return;
      }
      ScreenedLine screened = dispatcher_.screen(connection.line);
      connection.line.clear();
      if (screened.answer) {
        if (!settle(id, std::move(*screened.answer), now)) return;
        continue;
      }
      int& load = caller_load_[connection.caller];
      if (queued_.size() >= limits_.max_queued || load >= limits_.max_per_caller) {
        if (load == 0) caller_load_.erase(connection.caller);
        if (!settle(id, busy(), now)) return;
        continue;
      }
      ++load;
      connection.command = screened.command;
      connection.request = std::move(screened.request);
      connection.state = State::kQueued;
      connection.deadline = now + limits_.queue_limit;
      queued_.push_back(id);
      return;
    }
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
      connection.caller = peer_process(fd.get());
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

  void start_queued(Clock::time_point now) {
    while (handling_ < limits_.max_requests && !queued_.empty()) {
      std::uint64_t id = queued_.front();
      queued_.pop_front();
      auto found = connections_.find(id);
      if (found == connections_.end() || found->second.state != State::kQueued) continue;
      Connection& connection = found->second;
      // No thread to be had (out of memory or threads): the request is answered "busy" rather
      // than left without an answer or ending the daemon.
      try {
        std::thread([this, id, command = connection.command, request = connection.request] {
          finish(id, handle(command, request));
        }).detach();
      } catch (const std::exception& error) {
        helper_log(fmt::format("连接错误: 无法启动连接线程: {}", loggable(error.what())));
        release(connection);
        if (settle(id, busy(), now)) advance(id, now);
        return;
      }
      connection.state = State::kHandling;
      ++handling_;
    }
  }

  // One request's failure must not end the daemon under every other connection (a stop half
  // done would leave the system DNS on a dead interface): it is answered with the failure.
  LineOutcome handle(DaemonCommand command, const DaemonRequest& request) {
    std::string failure = "unknown failure";
    try {
      return dispatcher_.run(command, request);
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
    }
    try {
      helper_log(fmt::format("连接错误: {}", loggable(failure)));
      return LineOutcome{wire_line(error_reply(fmt::format("请求处理失败: {}", failure))), false};
    } catch (...) {
      return busy();
    }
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
      release(found->second);
      if (settle(item.id, std::move(item.outcome), now)) advance(item.id, now);
    }
  }

  int listener_;
  RequestDispatcher& dispatcher_;
  ServerLimits limits_;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::map<std::uint64_t, Connection> connections_;
  std::deque<std::uint64_t> queued_;
  std::map<pid_t, int> caller_load_;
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
