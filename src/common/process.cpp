/*
 * Starts child processes through posix_spawnp, tracks them until they are reaped, and runs
 * commands to completion while capturing their output. spawn turns a Command into file actions and
 * attributes and returns an object holding the pid and the parent's pipe ends. run_process builds
 * on it: one poll loop feeds the input and drains both outputs, and the child is waited for after
 * that loop ends. The reaped_ flag guards signalling, because a pid may be reused once its child
 * has been collected.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/os_error.h"

extern char** environ;

namespace quelvarin {
namespace {

// Ties both posix_spawn objects to a scope, so that each early return in spawn destroys them too.
struct SpawnResources {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnResources() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnResources() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

SpawnError spawn_error(int error_number) {
  return SpawnError{error_number, os_error_text(error_number)};
}

// An exit with 3 gives code = 3 and no signal; death by SIGKILL gives signal = 9 and no code.
ExitStatus decode_status(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// The pointers lead into `strings` itself, which must outlive the result and stay unchanged. The
// trailing null ends the array as exec requires; an empty input gives just that null.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Blocks SIGPIPE in the calling thread for its lifetime, so that writing into a pipe whose
// reader has gone fails with EPIPE instead; a SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was pending before this object existed is not ours, so the destructor leaves
    // it pending.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_only_, &previous_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // The signal must be taken before the old mask returns, or it could be delivered at that
        // moment. The zero timeout keeps this from blocking if the signal is already gone.
        timespec zero{};
        while (sigtimedwait(&pipe_only_, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_only_{}, previous_{};
  bool was_pending_ = false;
};

}  // namespace

std::expected<ChildProcess, SpawnError> ChildProcess::spawn(const Command& command) {
  SpawnResources spawn;
  ChildProcess child;
  // These must stay open until posix_spawnp has run, since the file actions refer to them by
  // number. The parent must not keep them longer: an open write end here would hold back end of
  // file on the child's output.
  UniqueFd child_ends[3];

  // Our own ends are close-on-exec; the child's ends are moved onto 0, 1 and 2 by dup2, which
  // clears the flag there, and every other descriptor is closed in the child.
  auto make_pipe = [](UniqueFd& read_end, UniqueFd& write_end) -> int {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
  };
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int stream = 0; stream < 3; ++stream) {
    // output_fd overrides the modes of streams 1 and 2; standard input still follows its own mode.
    if (stream > 0 && command.output_fd >= 0) {
      posix_spawn_file_actions_adddup2(&spawn.actions, command.output_fd, stream);
      continue;
    }
    switch (modes[stream]) {
      case Stdio::kInherit:
        break;
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(&spawn.actions, stream, "/dev/null",
                                         stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::kPipe: {
        UniqueFd& parent_end = stream == 0   ? child.stdin_
                               : stream == 1 ? child.stdout_
                                             : child.stderr_;
        // The child reads stream 0 and writes streams 1 and 2, so it gets the read end of the
        // first pipe and the write end of the others.
        int error = stream == 0 ? make_pipe(child_ends[0], parent_end)
                                : make_pipe(parent_end, child_ends[stream]);
        if (error != 0) return std::unexpected(spawn_error(error));
        posix_spawn_file_actions_adddup2(&spawn.actions, child_ends[stream].get(), stream);
        break;
      }
    }
  }
  // File actions run in the order they were added. Placed before the dup2 actions, this would
  // close the descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (command.working_dir) {
    posix_spawn_file_actions_addchdir_np(&spawn.actions, command.working_dir->c_str());
  }

  // The child starts with default signal handling and nothing blocked, whatever this thread
  // has blocked (the service mode's signal thread blocks the termination signals).
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means that the child's own pid becomes its group id.
    posix_spawnattr_setpgroup(&spawn.attr, 0);
  }
  posix_spawnattr_setflags(&spawn.attr, flags);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(command.program);
  argv_strings.insert(argv_strings.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (command.environment) {
    env_strings = *command.environment;
    envp = c_strings(env_strings);
  }

  pid_t pid = -1;
  int error = posix_spawnp(&pid, command.program.c_str(), &spawn.actions, &spawn.attr, argv.data(),
                           command.environment ? envp.data() : environ);
  // pid_ is still -1 here, so destroying `child` neither signals nor waits.
  if (error != 0) return std::unexpected(spawn_error(error));
  child.pid_ = pid;
  return child;
}

// The source is left with pid -1 and marked reaped, so its destructor does nothing and the child
// has one owner.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

// Assigning over a child that is not yet reaped kills it and waits for it before taking the new
// one.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    this->~ChildProcess();
    new (this) ChildProcess(std::move(other));
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // The pid check matters: kill with -1 would signal every process this one is permitted to reach.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

// An error other than EINTR gives a status with neither code nor signal, so success() is false,
// and still marks the child reaped so that no later signal goes to its pid.
ExitStatus ChildProcess::wait() {
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      reaped_ = true;
      return ExitStatus{};
    }
  }
  reaped_ = true;
  return decode_status(status);
}

// WNOHANG makes waitpid return 0 while the child runs. The real status is handed out once: a call
// after reaping gets an empty ExitStatus, so the caller has to keep the first.
std::optional<ExitStatus> ChildProcess::try_wait() {
  if (reaped_) return ExitStatus{};
  int status = 0;
  pid_t done = waitpid(pid_, &status, WNOHANG);
  // A state that cannot be read says nothing about the child: the caller looks again later.
  if (done <= 0) return std::nullopt;
  reaped_ = true;
  return decode_status(status);
}

bool ChildProcess::kill(int signal) {
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, signal) == 0;
}

std::expected<ProcessOutput, SpawnError> run_process(Command command, const std::string& input) {
  if (!input.empty()) {
    command.stdin_mode = Stdio::kPipe;
  } else if (command.stdin_mode == Stdio::kPipe) {
    command.stdin_mode = Stdio::kNull;
  }
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  // A descriptor set here would take the output away from the pipes and leave the result empty.
  command.output_fd = -1;
  auto child = ChildProcess::spawn(command);
  if (!child) return std::unexpected(child.error());
  // A child that exits without reading all its input must not end this process with SIGPIPE.
  std::optional<SigpipeBlock> sigpipe_block;
  if (!input.empty()) sigpipe_block.emplace();

  UniqueFd in = child->take_stdin(), out = child->take_stdout(), err = child->take_stderr();
  // POLLOUT promises only some room. A blocking write of a large input could stall while the child
  // is itself stuck on a full output pipe that nobody drains.
  if (in) fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  ProcessOutput result;
  std::size_t written = 0;
  char buffer[65536];
  while (out || err || in) {
    pollfd fds[3];
    nfds_t count = 0;
    // Maps each poll slot back to its stream, as slots shift when streams close: with `out` gone,
    // `err` is slot 0 and `in` slot 1.
    UniqueFd* owners[3];
    for (auto* fd : {&out, &err}) {
      if (*fd) {
        owners[count] = fd;
        fds[count++] = {fd->get(), POLLIN, 0};
      }
    }
    if (in) {
      owners[count] = &in;
      fds[count++] = {in.get(), POLLOUT, 0};
    }
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Hang-ups and errors also land in revents; the read or write below then turns them into end
      // of file or an errno.
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = *owners[i];
      if (&fd == &in) {
        ssize_t n = write(fd.get(), input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // Closing the pipe is how the child sees the end of its input. If 65536 of 100000 bytes
        // were accepted, the next write starts there with 34464 left. On EPIPE the rest is
        // dropped, but the output is still collected.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) fd.reset();
        continue;
      }
      // End of file comes only when every holder of the write end has closed it, so a grandchild
      // that inherited it keeps this loop going after the child exits.
      ssize_t n = read(fd.get(), buffer, sizeof buffer);
      if (n > 0) {
        (&fd == &out ? result.stdout_data : result.stderr_data)
            .append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    }
  }
  // Waiting before the pipes are drained could hang on a child blocked in a write.
  result.status = child->wait();
  return result;
}

}  // namespace quelvarin
