// The daemon's per-request work without the socket: one request line to one reply line.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "helper_log.h"
#include "request_dispatcher.h"
#include "service_job_plist.h"

namespace {

using namespace quelvarin;
using namespace quelvarin::helper;

// Returns a default-constructed result instead of starting a process, so no external tool's run
// time enters the figures.
class NoTools final : public ToolRunner {
 public:
  std::expected<ProcessOutput, SpawnError> run(std::string_view,
                                               const std::vector<std::string>&) override {
    return ProcessOutput{};
  }
};

struct Daemon {
  Daemon()
      : dns(tools),
        jobs(tools, dns, ServiceJobsSetup{std::filesystem::temp_directory_path(), {}, 0, {}}),
        dispatcher(token, jobs, dns, tools) {
    // BM_StatusNotInstalled must send this same token; BM_Unauthorized sends 64 times 'd', equal
    // in length but different in content.
    token.set(std::string(64, 'c'));
    // The empty sink drops the text it is given, keeping log output out of the measurement.
    set_log_sink([](std::string_view) {});
  }
  // Members are constructed in declaration order, so these must stay above jobs and dispatcher,
  // whose constructors receive them.
  NoTools tools;
  SystemDns dns;
  TokenStore token;
  ServiceJobs jobs;
  RequestDispatcher dispatcher;
};

// The daemon is built once, before the timed loop, so its setup is not measured and all iterations
// share its state.
void handle(benchmark::State& state, const std::string& line) {
  Daemon daemon;
  for (auto _ : state) benchmark::DoNotOptimize(daemon.dispatcher.handle_line(line));
  // Throughput counts request bytes only, not the reply's.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}

void BM_Ping(benchmark::State& state) {
  handle(state, R"({"cmd":"ping"})");
}
BENCHMARK(BM_Ping);

void BM_StatusNotInstalled(benchmark::State& state) {
  handle(state,
         R"({"cmd":"status","service":"bench-absent","token":")" + std::string(64, 'c') + "\"}");
}
BENCHMARK(BM_StatusNotInstalled);

void BM_Unauthorized(benchmark::State& state) {
  handle(state, R"({"cmd":"status","token":")" + std::string(64, 'd') + "\"}");
}
BENCHMARK(BM_Unauthorized);

// The largest line the daemon accepts, mostly one long string member.
void BM_LongestLine(benchmark::State& state) {
  // The line comes to 19 + 65000 + 2 = 65021 bytes.
  handle(state, R"({"cmd":"ping","x":")" + std::string(65000, 'a') + "\"}");
}
BENCHMARK(BM_LongestLine);

void BM_PlistText(benchmark::State& state) {
  ServiceJobPlist job{"sing-box",
                      "/Applications/Q.app/Contents/MacOS/quelvarin",
                      "/Users/a/w",
                      "/Users/a/w/log/singbox_last_error.log",
                      "/usr/local/bin/sing-box",
                      "/Users/a/Library/Application Support/quelvarin/running-config.json"};
  // The job is filled in beforehand, so only producing the text is timed.
  for (auto _ : state) benchmark::DoNotOptimize(service_job_plist_text(job));
}
BENCHMARK(BM_PlistText);

}  // namespace

BENCHMARK_MAIN();
