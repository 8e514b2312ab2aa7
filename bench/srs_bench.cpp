// Listing and matching the largest real rule set, against the cost of only inflating it.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>

#include "commands/srs/srs_body.h"
#include "commands/srs/srs_commands.h"
#include "commands/srs/srs_listing.h"
#include "commands/srs/srs_matching.h"
#include "commands/srs/succinct_domain_set.h"
#include "commands/srs/whole_file.h"
#include "srs_builder.h"

namespace {

namespace fs = std::filesystem;
using namespace quelvarin::srs;

const fs::path kLargest = fs::path(QUELVARIN_FIXTURES_DIR) / "srs" / "cdn.srs";

std::vector<std::uint8_t> largest() {
  auto bytes = read_whole_file(kLargest);
  return bytes.value_or(std::vector<std::uint8_t>{});
}

double peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss);
}

void BM_InflateOnly(benchmark::State& state) {
  const auto file = largest();
  if (file.empty()) return state.SkipWithError("no fixture");
  for (auto _ : state) benchmark::DoNotOptimize(open_srs_body(file));
}
BENCHMARK(BM_InflateOnly);

void BM_ListLargest(benchmark::State& state) {
  const auto file = largest();
  if (file.empty()) return state.SkipWithError("no fixture");
  std::size_t json_bytes = 0, entries = 0;
  for (auto _ : state) {
    auto listed = list_srs(file);
    entries = listed->size();
    json_bytes = rule_set_entries_to_json(*listed).dump().size();
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["json_bytes"] = static_cast<double>(json_bytes);
  state.counters["peak_rss_kib"] = peak_rss_kib();
}
BENCHMARK(BM_ListLargest);

// The command's whole road for a local file: read, inflate, index, match.
void BM_MatchEndToEnd(benchmark::State& state, const char* query) {
  if (!fs::exists(kLargest)) return state.SkipWithError("no fixture");
  for (auto _ : state) benchmark::DoNotOptimize(srs_match(kLargest.string(), query));
}
BENCHMARK_CAPTURE(BM_MatchEndToEnd, miss, "qzxj-unlisted.invalid");
BENCHMARK_CAPTURE(BM_MatchEndToEnd, hit, "data.jsdelivr.com");

void BM_WorstPatternSet(benchmark::State& state) {
  quelvarin::srs::test::Builder b;
  b.domain_set({std::string(100, '*') + "z"});
  SrsCursor cursor(b.bytes());
  const auto set = *read_succinct_set(cursor);
  const std::string domain(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(match_domain_pattern_set(set, domain));
}
BENCHMARK(BM_WorstPatternSet)->Arg(64)->Arg(253);

}  // namespace

BENCHMARK_MAIN();
