// One request line in, at most one reply line out: the command table, the token check, the
// service-name check and the handlers.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service_jobs.h"
#include "system_dns.h"
#include "tool_runner.h"

namespace quelvarin::helper {

class TokenStore {
 public:
  void set(std::string token) {
    std::lock_guard lock(mutex_);
    token_ = std::move(token);
  }
  bool matches(std::string_view given) {
    std::lock_guard lock(mutex_);
    return token_matches(given, token_);
  }

 private:
  std::mutex mutex_;
  std::string token_;
};

struct LineOutcome {
  std::optional<std::string> reply;  // the whole reply line, line feed included
  bool close = false;                // end the connection after the reply, if any
};

// A request line read and judged: either its outcome already (a malformed line, a ping, an
// unknown command, a wrong token, a refused service name: nothing runs for these), or the
// authorised command that a handler is to run.
struct ScreenedLine {
  std::optional<LineOutcome> answer;
  DaemonCommand command = DaemonCommand::kPing;
  DaemonRequest request;
};

class RequestDispatcher {
 public:
  RequestDispatcher(TokenStore& token, ServiceJobs& jobs, SystemDns& dns, ToolRunner& tools)
      : token_(token), jobs_(jobs), dns_(dns), tools_(tools) {}

  // `line` is one request line with its line feed removed. handle_line is screen, then run.
  LineOutcome handle_line(std::string_view line);
  // Cheap and runs no tool: the connections' own thread answers what it can with it.
  ScreenedLine screen(std::string_view line);
  // The handler of an authorised command (what screen left unanswered).
  LineOutcome run(DaemonCommand command, const DaemonRequest& request);

  nlohmann::json clear_proxy();

 private:
  nlohmann::json dispatch(DaemonCommand command, const DaemonRequest& request);

  TokenStore& token_;
  ServiceJobs& jobs_;
  SystemDns& dns_;
  ToolRunner& tools_;
};

}  // namespace quelvarin::helper
