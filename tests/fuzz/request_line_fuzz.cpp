// Any bytes, as one request line on the daemon's socket. The handlers run against a stand-in
// tool runner and a private jobs folder: no real tool runs and no system path is written. The
// installed application is unknown, so every install is refused before it writes, and no job
// ever reports running, so no configuration file is read for the DNS step.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "fake_tools.h"
#include "helper_log.h"
#include "request_dispatcher.h"

namespace {

using namespace quelvarin;
using namespace quelvarin::helper;

const std::string kToken(64, 'c');

// Seen only by libFuzzer's crash report: a broken invariant aborts with the line that broke it.
[[noreturn]] void broken(const char* what, std::string_view line) {
  std::fprintf(stderr, "invariant broken: %s\nline: %.*s\n", what, static_cast<int>(line.size()),
               line.data());
  std::abort();
}

struct JobsFolder {
  std::filesystem::path path;
  JobsFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "request-line-fuzz-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    // The handlers' log lines would drown the fuzzer's own output.
    set_log_sink([](std::string_view) {});
  }
  ~JobsFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

HelperTimings no_waits() {
  HelperTimings timings;
  timings.start_poll_interval = timings.stop_poll_interval = std::chrono::milliseconds(0);
  timings.dns_delay = timings.restart_pause = std::chrono::milliseconds(0);
  timings.start_polls = timings.stop_polls = 2;
  return timings;
}

std::expected<ProcessOutput, SpawnError> tool_answer(const testing::ToolCall& call) {
  if (call.program == "networksetup" && call.args.size() == 1 &&
      call.args[0] == "-listallnetworkservices") {
    return testing::exited(0,
                           "An asterisk (*) denotes that a network service is disabled.\n"
                           "Wi-Fi\n*Thunderbolt Bridge\nUSB \"10\" LAN\n");
  }
  return testing::exited(0);
}

// Whether the daemon may act on this line at all: it is a JSON object carrying the right token.
bool carries_token(std::string_view line) {
  auto value = nlohmann::json::parse(line, nullptr, false);
  if (!value.is_object()) return false;
  auto token = value.find("token");
  return token != value.end() && token->is_string() && token->get<std::string>() == kToken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static JobsFolder jobs_dir;
  std::string_view line(reinterpret_cast<const char*>(data), size);

  testing::FakeTools tools(tool_answer);
  SystemDns dns(tools);
  ServiceJobs jobs(tools, dns, ServiceJobsSetup{jobs_dir.path, std::nullopt, 0, no_waits()});
  TokenStore token;
  token.set(kToken);
  RequestDispatcher dispatcher(token, jobs, dns, tools);

  // The connections' own thread screens every line: that never runs a tool.
  (void)dispatcher.screen(line);
  if (!tools.lines().empty()) broken("screening a line ran a tool", line);

  LineOutcome outcome = dispatcher.handle_line(line);

  if (outcome.close == outcome.reply.has_value()) broken("close must mean no reply", line);
  if (outcome.reply) {
    const std::string& reply = *outcome.reply;
    if (reply.empty() || reply.back() != '\n' || reply.find('\n') != reply.size() - 1) {
      broken("a reply is exactly one line", line);
    }
    auto value = nlohmann::json::parse(reply, nullptr, false);
    if (!value.is_object() || !value.contains("ok") || !value["ok"].is_boolean()) {
      broken("a reply is a JSON object with a boolean ok", line);
    }
  }
  if (!tools.lines().empty() && !carries_token(line)) broken("a tool ran without the token", line);
  return 0;
}
