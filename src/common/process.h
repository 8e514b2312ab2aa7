// Child processes, always with an argument vector and never through a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace quelvarin {

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
  bool success() const { return code == 0; }
};

// The program could not be started; `error_number` is the errno of the failed spawn or exec.
struct SpawnError {
  int error_number = 0;
  std::string message;  // "<system text> (os error N)"
};

enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // the parent's own stream
  kPipe,     // a pipe the parent reads (or, for standard input, writes)
};

struct Command {
  // Looked up on PATH when it holds no slash.
  std::string program;
  std::vector<std::string> args;  // without the program itself
  std::optional<std::filesystem::path> working_dir;
  // The whole environment of the child, "NAME=value" each; none inherits the parent's.
  std::optional<std::vector<std::string>> environment;
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  // Standard output and error go to this file descriptor instead (both streams).
  int output_fd = -1;
  // Starts the child as the leader of a new process group.
  bool new_process_group = false;
};

// A started child. Destroying one that still runs kills it (SIGKILL) and reaps it.
class ChildProcess {
 public:
  static std::expected<ChildProcess, SpawnError> spawn(const Command& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The pipe ends of kPipe streams; invalid once taken.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits for the end; retried on EINTR.
  ExitStatus wait();
  // The status when the child has ended; none while it runs, and none when its state cannot be
  // read (waitpid fails), which leaves it to be looked at again.
  std::optional<ExitStatus> try_wait();
  // Sends a signal while the child has not been reaped; false when it was.
  bool kill(int signal);

 private:
  ChildProcess() = default;

  pid_t pid_ = -1;
  bool reaped_ = false;
  UniqueFd stdin_, stdout_, stderr_;
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

// Runs a command to completion, capturing standard output and error concurrently (so a child
// that writes much to both never blocks) and writing `input` to its standard input. Without
// input, standard input is /dev/null unless the command asks to inherit it.
std::expected<ProcessOutput, SpawnError> run_process(Command command,
                                                     const std::string& input = {});

}  // namespace quelvarin
