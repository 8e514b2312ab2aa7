/*
 * Gives the network tests real peers to talk to. find_program and free_port supply what a command
 * line needs, start_server spawns the child and polls through wait_for_port until it accepts a
 * connection, and the Server's destructor ends it again. A TempDir that the child writes into must
 * outlive the Server, so declare it first.
 */
#include "local_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quelvarin::testing {

std::filesystem::path network_test_dir() {
  return QUELVARIN_NETWORK_TEST_DIR;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quelvarin-net-XXXXXX").string();
  // mkdtemp replaces the X's inside pattern itself, so the string holds the real folder name only
  // after this call.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

std::uint16_t free_port() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  // Port 0 lets the kernel choose an unused port, which getsockname then reads back into the same
  // address.
  sockaddr_in address = loopback(0);
  bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt needs a new socket, because the state of one whose connect failed is
    // unspecified.
    UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopback(port);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(std::string(path != nullptr ? path : "") +
                            ":/usr/local/sbin:/usr/sbin:/sbin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    // An unset PATH gives the text an empty first entry, which must not be searched as a folder.
    if (folder.empty()) continue;
    auto program = std::filesystem::path(folder) / name;
    if (access(program.c_str(), X_OK) == 0) return program;
  }
  return std::nullopt;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

Server::~Server() {
  if (!process || !process->kill(SIGTERM)) return;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The members are destroyed after this body, so stdin_pipe stays open during the wait.
  while (!process->try_wait() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Server start_server(Command command, std::uint16_t port) {
  Server server;
  auto child = ChildProcess::spawn(command);
  if (!child) return server;
  // The pipe has to be taken before the child is moved into the optional.
  server.stdin_pipe = child->take_stdin();
  server.process.emplace(std::move(*child));
  server.ready = wait_for_port(port);
  return server;
}

}  // namespace quelvarin::testing
