// The page's command surface: 29 commands selected by exact name. Four run at once on the
// calling (main) thread; each of the others runs as a task of its own on the async run time.
#pragma once

#include <span>
#include <string_view>

#include "shell/invocation.h"

namespace quelvarin {

enum class CommandMode { kSync, kAsync };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
};

// Takes the call (moving from it) and answers it, now or later. For an unknown name it returns
// false and leaves the invocation untouched: the shell then rejects it as not found.
bool dispatch_command(shell::Invocation&& invocation);

std::span<const CommandInfo> command_surface();

}  // namespace quelvarin
