// Runs the system tools (launchctl, networksetup, chown, ...) by name through the search path,
// to completion, output captured. Behind an interface so the handlers can be tested with a
// recording stand-in.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"

namespace quelvarin::helper {

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  virtual std::expected<ProcessOutput, SpawnError> run(std::string_view program,
                                                       const std::vector<std::string>& args) = 0;
};

class SystemToolRunner final : public ToolRunner {
 public:
  std::expected<ProcessOutput, SpawnError> run(std::string_view program,
                                               const std::vector<std::string>& args) override;
};

}  // namespace quelvarin::helper
