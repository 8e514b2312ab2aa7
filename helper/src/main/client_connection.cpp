/*
 * Runs a blocking request loop over one socket. Each turn asks the framer for a line it already
 * holds and polls for more bytes only when there is none, so several requests arriving in one read
 * are answered in order before the next read. The dispatcher's outcome supplies the reply and
 * decides whether the loop goes on.
 */
#include "client_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "line_framer.h"

namespace quelvarin::helper {
namespace {

// A peer that went away makes the send fail (never a SIGPIPE); a peer that does not take its
// reply within the time limit is dropped. False when the reply was not delivered whole.
bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds time_limit) {
  // One deadline covers the whole reply: a partial send does not extend it.
  auto deadline = std::chrono::steady_clock::now() + time_limit;
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd, POLLOUT, 0};
      (void)poll(&waiting, 1, static_cast<int>(left.count()));
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void handle_client(UniqueFd connection, RequestDispatcher& dispatcher,
                   std::chrono::milliseconds line_time_limit) {
  UniqueFd reader(fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
  if (!reader) return;
  const int writer = connection.get();

  LineFramer framer;
  std::string line;
  char buffer[8192];
  bool at_end = false;
  auto deadline = std::chrono::steady_clock::now() + line_time_limit;
  while (true) {
    auto next = at_end ? framer.finish(line) : framer.next(line);
    if (next == LineFramer::Next::kTooLong) {
      send_all(writer, wire_line(error_reply(kLineTooLong)), line_time_limit);
      return;
    }
    if (next == LineFramer::Next::kLine) {
      LineOutcome outcome = dispatcher.handle_line(line);
      if (outcome.reply && !send_all(writer, *outcome.reply, line_time_limit)) return;
      if (outcome.close || at_end) return;
      // Restarted only after the reply is taken, so time spent in the handler is not charged to
      // the next line.
      deadline = std::chrono::steady_clock::now() + line_time_limit;
      continue;
    }
    if (at_end) return;
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Arriving bytes do not move the deadline, so a line sent in small pieces gets no extra time.
    if (left.count() <= 0) return;
    pollfd waiting{reader.get(), POLLIN, 0};
    int ready = poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // no complete line in time (or poll failed): closed without a word
    ssize_t n = read(reader.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) {
      // The peer may have closed only its sending side, so the framer's remainder still gets one
      // turn and its reply.
      at_end = true;
      continue;
    }
    framer.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace quelvarin::helper
