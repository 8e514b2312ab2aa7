/*
 * Runs a named tool with its arguments, capturing both output streams and giving it a null
 * standard input so it cannot wait for typing.
 */
#include "tool_runner.h"

namespace quelvarin::helper {

std::expected<ProcessOutput, SpawnError> SystemToolRunner::run(
    std::string_view program, const std::vector<std::string>& args) {
  Command command;
  command.program = std::string(program);
  command.args = args;
  command.stdin_mode = Stdio::kNull;
  command.stdout_mode = Stdio::kPipe;
  command.stderr_mode = Stdio::kPipe;
  return run_process(std::move(command));
}

}  // namespace quelvarin::helper
