#include "common/process.h"

#include <fcntl.h>
#include <signal.h>

#include <gtest/gtest.h>

namespace quelvarin {
namespace {

TEST(RunProcess, CapturesBothStreamsWithoutDeadlock) {
  // Far more than a pipe buffer on each stream, interleaved.
  auto out = run_process({"/bin/sh",
                          {"-c",
                           "i=0; while [ $i -lt 2000 ]; do "
                           "echo 'out line of some length ...........'; "
                           "echo 'err line of some length ...........' >&2; "
                           "i=$((i+1)); done; exit 3"}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->stdout_data.size(), 2000u * 36);
  EXPECT_EQ(out->stderr_data.size(), 2000u * 36);
}

TEST(RunProcess, ArgumentsReachTheChildUnchangedWithoutAShell) {
  auto out = run_process({"printf", {"%s|", "a b", "$(touch x)", "'\"", ""}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->stdout_data, "a b|$(touch x)|'\"||");
}

TEST(RunProcess, ExecFailureCarriesErrno) {
  auto missing = run_process({"/nonexistent/program", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error_number, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

TEST(RunProcess, SignalIsToldApartFromExitStatus) {
  auto out = run_process({"/bin/sh", {"-c", "kill -TERM $$"}});
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->status.code);
  EXPECT_EQ(out->status.signal, SIGTERM);
  EXPECT_FALSE(out->status.success());
}

TEST(RunProcess, WorkingFolderEnvironmentAndInput) {
  Command command{"/bin/sh", {"-c", "pwd; echo \"$ONLY\"; env | wc -l; cat"}};
  command.working_dir = "/usr";
  command.environment = std::vector<std::string>{"ONLY=this", "PATH=/usr/bin:/bin"};
  auto out = run_process(command, "from stdin");
  ASSERT_TRUE(out);
  // sh adds PWD (and may add SHLVL and _) to what it was given.
  EXPECT_TRUE(out->stdout_data.starts_with("/usr\nthis\n")) << out->stdout_data;
  EXPECT_TRUE(out->stdout_data.ends_with("from stdin")) << out->stdout_data;
}

TEST(RunProcess, ChildSeesOnlyItsStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  auto out = run_process({"/bin/sh", {"-c", "ls /proc/self/fd"}});
  close(leaked);
  ASSERT_TRUE(out);
  // 0, 1, 2 and the folder handle of ls itself.
  EXPECT_EQ(out->stdout_data, "0\n1\n2\n3\n");
}

TEST(RunProcess, ChildThatIgnoresItsInputDoesNotEndTheCaller) {
  // Far more than a pipe buffer: the write fails with EPIPE once the child has gone.
  auto out = run_process({"/bin/sh", {"-c", "exit 4"}}, std::string(1 << 20, 'x'));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status.code, 4);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(RunProcess, StandardInputIsNullUnlessInherited) {
  auto null_input = run_process({"/bin/sh", {"-c", "readlink /proc/self/fd/0"}});
  ASSERT_TRUE(null_input);
  EXPECT_EQ(null_input->stdout_data, "/dev/null\n");

  int saved = dup(0);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  dup2(pipe_fds[0], 0);
  ::write(pipe_fds[1], "inherited", 9);
  close(pipe_fds[1]);
  Command command{"cat", {}};
  command.stdin_mode = Stdio::kInherit;
  auto inherited = run_process(command);
  dup2(saved, 0);
  close(saved);
  close(pipe_fds[0]);
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->stdout_data, "inherited");
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid;
  {
    auto child = ChildProcess::spawn({"sleep", {"30"}});
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_FALSE(child->try_wait());
  }
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace quelvarin
