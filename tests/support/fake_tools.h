// A recording stand-in for the system tools: every run is logged, and a script decides what
// each run prints and how it exits.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "helper_log.h"
#include "tool_runner.h"

namespace quelvarin::helper::testing {

// One run as it was asked for. line() joins with single spaces and no quoting, so the arguments "a
// b" and "a", "b" read the same; compare args where that matters.
struct ToolCall {
  std::string program;
  std::vector<std::string> args;
  std::string line() const {
    std::string out = program;
    for (const auto& arg : args) out += " " + arg;
    return out;
  }
};

inline ProcessOutput exited(int code, std::string out = {}, std::string err = {}) {
  ProcessOutput output;
  output.status.code = code;
  output.stdout_data = std::move(out);
  output.stderr_data = std::move(err);
  return output;
}

// Records each call before the script sees it, so runs that the script fails are listed too.
// Without a script every run exits with 0 and prints nothing.
class FakeTools final : public ToolRunner {
 public:
  using Script = std::function<std::expected<ProcessOutput, SpawnError>(const ToolCall&)>;

  explicit FakeTools(Script script = {}) : script_(std::move(script)) {}

  std::expected<ProcessOutput, SpawnError> run(std::string_view program,
                                               const std::vector<std::string>& args) override {
    ToolCall call{std::string(program), args};
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    // Runs after the lock is released, so a script may itself call lines().
    if (script_) return script_(call);
    return exited(0);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& call : calls_) out.push_back(call.line());
    return out;
  }
  // script_ is not under the mutex: set it only while no run is in progress on another thread.
  void set_script(Script script) { script_ = std::move(script); }

 private:
  Script script_;
  std::mutex mutex_;
  std::vector<ToolCall> calls_;
};

// Collects the daemon's log lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    set_log_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object, so it must be removed before the members go.
  ~LogCapture() { set_log_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quelvarin::helper::testing
