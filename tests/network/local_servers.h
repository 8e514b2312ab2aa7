// Real peers for the network tests, all on 127.0.0.1: each is a child process that is killed
// when its owner goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/process.h"

namespace quelvarin::testing {

// Source folder of these tests (scripts, zone fixture).
std::filesystem::path network_test_dir();

// A folder removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A port nobody listens on right now.
std::uint16_t free_port();
// Waits until a TCP connection to 127.0.0.1:port succeeds.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
// Where the program is: on PATH, else in the folders of administrators' programs (Debian puts
// nsd in /usr/sbin, which an ordinary user's PATH lacks); nothing when it is not installed.
std::optional<std::filesystem::path> find_program(const std::string& name);

void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

// A started server; `ready` is false when it did not come up. It is asked to end (SIGTERM)
// when it goes away, and killed only if it has not ended within a few seconds: a server that
// forks (nsd) stops its children itself on SIGTERM, while a SIGKILL would leave them writing into
// the test's folder after it was removed.
struct Server {
  Server() = default;
  Server(Server&&) = default;
  Server& operator=(Server&&) = default;
  ~Server();

  std::optional<ChildProcess> process;
  UniqueFd stdin_pipe;  // kept open: some servers end when it closes
  bool ready = false;
};

// Starts `command` and waits for the port.
Server start_server(Command command, std::uint16_t port);

}  // namespace quelvarin::testing
