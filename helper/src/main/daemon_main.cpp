/*
 * Brings the daemon up in a fixed order and then hands the thread to the connection server. The
 * caller's uid is found first because the token file, the service jobs and the socket all depend
 * on it. The token is on disk and in the store before the socket exists, so a client that manages
 * to connect can already have read it.
 */
#include "daemon_main.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/fatal.h"
#include "common/os_error.h"
#include "common/unique_fd.h"
#include "connection_server.h"
#include "daemon_startup.h"
#include "dns_watcher.h"
#include "helper_log.h"
#include "helper_paths.h"
#include "install_checks.h"
#include "request_dispatcher.h"

namespace quelvarin::helper {
namespace {

void write_token_file(const std::string& token, uid_t caller_uid, ToolRunner& tools) {
  const std::string path(kTokenPath);
  // A new file every start: a descriptor someone opened on an older file (while its bits were
  // looser, or while it belonged to another caller) must never see the new token.
  (void)unlink(path.c_str());
  // O_EXCL makes the open fail if something reappears at the path after the unlink, and 0600
  // applies from creation, before the tools run.
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd) {
    std::string_view rest = token;
    while (!rest.empty()) {
      ssize_t n = write(fd.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A short write continues with the rest: if 40 of 64 bytes went, the next turn writes the
      // last 24.
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  fd.reset();
  (void)tools.run("chown", {std::to_string(caller_uid), path});
  (void)tools.run("chmod", {"600", path});
}

// Gives back the listening socket, or the errno of the step that failed.
std::expected<UniqueFd, int> listen_on_socket() {
  const std::string path(kSocketPath);
  (void)unlink(path.c_str());
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with a 108-byte sun_path, 107 characters pass and 108 are
  // refused.
  if (path.size() >= sizeof address.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Nobody but root may connect until the socket is handed to the caller.
  mode_t old_mask = umask(0077);
  int bound = bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  int bind_error = errno;
  // The mask belongs to the whole process, so it is put back whether or not bind succeeded.
  umask(old_mask);
  if (bound != 0) return std::unexpected(bind_error);
  if (listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(errno);
  return fd;
}

}  // namespace

int daemon_main() {
  // A client that hangs up before its reply must never end the daemon.
  signal(SIGPIPE, SIG_IGN);

  // Static, because the server's detached handler threads reach these objects through the
  // dispatcher and must not depend on this function's frame.
  static SystemToolRunner tools;
  static SystemDns dns(tools);
  static HelperTimings timings;
  static TokenStore token_store;

  start_dns_watcher(dns, timings.network_change_delay);

  uid_t caller_uid = resolve_caller_uid();
  auto token = make_token();
  if (!token) fatal_exit(fmt::format("[helper] 无法读取随机数: {}", token.error()), 1);
  write_token_file(*token, caller_uid, tools);
  token_store.set(*token);

  static ServiceJobs jobs(
      tools, dns,
      ServiceJobsSetup{std::string(kLaunchDaemonsDir), std::filesystem::path(kServiceProgramPath),
                       caller_uid, timings});
  static RequestDispatcher dispatcher(token_store, jobs, dns, tools);

  auto listener = listen_on_socket();
  if (!listener) {
    helper_log(fmt::format("绑定 socket 失败: {}", os_error_text(listener.error())));
    return 1;
  }
  const std::string socket_path(kSocketPath);
  (void)tools.run("chown", {std::to_string(caller_uid), socket_path});
  (void)tools.run("chmod", {"600", socket_path});
  helper_log(
      fmt::format("启动成功。UID: {}, Socket: {}, Token: {}", caller_uid, kSocketPath, kTokenPath));

  // Never returns, so the listener stays open in this frame for as long as the daemon serves.
  serve_connections(listener->get(), dispatcher);
}

}  // namespace quelvarin::helper
