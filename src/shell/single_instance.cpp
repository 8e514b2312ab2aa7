/*
 * Elects one running process per folder with a lock file and a unix socket. acquire connects to
 * the socket: an "ok" reply means the launch was handed over, and anything else makes this process
 * bind the socket itself and get a guard. Calling listen on that guard starts a thread in serve,
 * which reads one line of JSON per connection, replies "ok" and passes the launch to the callback.
 * The destructor stops that thread through a pipe before it closes the descriptors the thread
 * polls.
 */
#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace quelvarin::shell {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
// Milliseconds allowed for each wait in read_line, at both ends of the hand-over.
constexpr int kHandOverTimeoutMs = 5000;

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno) + " (os error " + std::to_string(errno) +
         ")";
}

// Owns one descriptor, with -1 for none. Moving or releasing leaves -1 behind, so a descriptor is
// closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The path must leave room for its ending NUL: with the 108-byte sun_path of Linux, 107 bytes fit
// and 108 are refused.
bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Reads until a newline, end of stream, the size cap or the deadline.
std::string read_line(int fd, int timeout_ms) {
  std::string data;
  char buffer[4096];
  while (data.size() < kMaxMessage && data.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  // Without a newline find gives npos, so everything read so far is returned.
  return data.substr(0, data.find('\n'));
}

// A short send goes on from done. MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE
// would end the process. Errors aren't reported: acquire notices them by the missing "ok".
void write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

SecondLaunch this_launch() {
  SecondLaunch launch;
  // The kernel keeps the arguments as they were passed, each ended by a NUL byte.
  if (int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC); fd >= 0) {
    Fd file(fd);
    std::string all;
    char buffer[4096];
    for (;;) {
      ssize_t n = read(file.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      all.append(buffer, static_cast<std::size_t>(n));
    }
    // Splits at the NULs: "a\0b\0" gives "a" from 0 to 1, then "b" from 2 to 3, and start = 4 ends
    // the loop. Empty arguments are kept.
    for (std::size_t start = 0; start < all.size();) {
      std::size_t end = all.find('\0', start);
      if (end == std::string::npos) end = all.size();
      launch.args.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) launch.working_dir = cwd;
  return launch;
}

std::expected<std::pair<SingleInstanceGuard::Outcome, std::unique_ptr<SingleInstanceGuard>>,
              std::string>
SingleInstanceGuard::acquire(const std::filesystem::path& folder, const SecondLaunch& self) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());

  std::filesystem::path socket_path = folder / "instance.sock";
  sockaddr_un address;
  if (!fill_address(socket_path, address)) {
    return std::unexpected("socket path too long: " + socket_path.string());
  }

  Fd lock(open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) return std::unexpected(errno_text("instance lock"));
  // Blocks while another launch is inside acquire. The lock is held until this function returns,
  // so the next launch finds a socket that is already listening.
  if (flock(lock.get(), LOCK_EX) != 0) return std::unexpected(errno_text("instance lock"));

  Fd client(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (client.get() < 0) return std::unexpected(errno_text("socket"));
  if (connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    nlohmann::json message = {{"args", self.args}, {"cwd", self.working_dir}};
    // Arguments need not be valid UTF-8, and a strict dump would throw on them. Newlines inside
    // strings are escaped, so the one added here is the only one and marks the end.
    write_all(client.get(),
              message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    if (read_line(client.get(), kHandOverTimeoutMs) == "ok") {
      return std::pair{Outcome::kHandedOver, std::unique_ptr<SingleInstanceGuard>()};
    }
    // The other instance did not answer: it is hanging or going away. Take over.
  }

  // A socket file left by an earlier process would make bind fail, even with nobody listening.
  unlink(socket_path.c_str());
  Fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return std::unexpected(errno_text("socket"));
  // Creates the socket file without access for group or others. The mask belongs to the whole
  // process, so it is put back before the result is looked at.
  mode_t old_mask = umask(077);
  int bound = bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  umask(old_mask);
  if (bound != 0) return std::unexpected(errno_text("bind"));
  if (::listen(listener.get(), 8) != 0) return std::unexpected(errno_text("listen"));

  std::unique_ptr<SingleInstanceGuard> guard(
      new SingleInstanceGuard(listener.release(), std::move(socket_path)));
  return std::pair{Outcome::kPrimary, std::move(guard)};
}

void SingleInstanceGuard::listen(Callback callback) {
  // The pipe has to exist before the thread starts, since serve polls its read end.
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) return;
  thread_ = std::thread([this, callback = std::move(callback)] { serve(callback); });
}

void SingleInstanceGuard::serve(Callback callback) {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before accepting, so a waiting connection can't delay the shutdown.
    if (fds[1].revents != 0) return;
    Fd connection(accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.get() < 0) continue;
    // Only the same user may hand a launch over.
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        peer.uid != getuid()) {
      continue;
    }
    // With exceptions off, bad JSON gives a value that is not an object, and the launch then stays
    // empty.
    auto message =
        nlohmann::json::parse(read_line(connection.get(), kHandOverTimeoutMs), nullptr, false);
    SecondLaunch launch;
    if (message.is_object()) {
      if (auto args = message.find("args"); args != message.end() && args->is_array()) {
        for (const auto& arg : *args) {
          if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
        }
      }
      if (auto cwd = message.find("cwd"); cwd != message.end() && cwd->is_string()) {
        launch.working_dir = cwd->get<std::string>();
      }
    }
    // Replying first keeps a slow callback from using up the sender's timeout.
    write_all(connection.get(), "ok\n");
    callback(std::move(launch));
  }
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (thread_.joinable()) {
    (void)!write(wake_pipe_[1], "x", 1);
    thread_.join();
  }
  for (int fd : wake_pipe_) {
    if (fd >= 0) close(fd);
  }
  if (listener_ >= 0) {
    close(listener_);
    unlink(socket_path_.c_str());
  }
}

}  // namespace quelvarin::shell
