// Listing and matching rule sets through the commands, against the cost of only inflating the
// same file in the same run: the largest real rule set and a synthetic one of the same shape
// with well over 100,000 entries.
//
// Counters: x_inflate is the mean time of one call divided by the time of inflating the same
// file (best of several runs, taken in the same benchmark); peak_heap_mib is the most heap the
// call held at once (C++ allocations, counted by this program's operator new); inflated_mib and
// output_mib are the inflated body and the listing's JSON text.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>

#include "commands/srs/srs_body.h"
#include "commands/srs/srs_commands.h"
#include "commands/srs/srs_listing.h"
#include "commands/srs/srs_matching.h"
#include "commands/srs/succinct_domain_set.h"
#include "commands/srs/whole_file.h"
#include "srs_builder.h"

namespace {

std::atomic<std::size_t> g_heap_now{0};
std::atomic<std::size_t> g_heap_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const std::size_t now = g_heap_now += malloc_usable_size(p);
  std::size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  g_heap_now -= malloc_usable_size(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using namespace quelvarin::srs;
using Clock = std::chrono::steady_clock;

// One directory with a configuration naming both rule sets as local files, so the commands take
// their whole road: find the file, read it, inflate, decode, answer.
struct Corpus {
  fs::path dir;
  fs::path config;
  fs::path real;
  fs::path synthetic;
  std::string real_name;
};

fs::path largest_real() {
  fs::path best;
  std::uintmax_t best_size = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(QUELVARIN_FIXTURES_DIR) / "srs", ec)) {
    if (e.path().extension() != ".srs") continue;
    if (e.file_size() > best_size) best_size = e.file_size(), best = e.path();
  }
  return best;
}

// Domains shaped like a CDN list: a few thousand registrable names, each with a handful of
// host names under it, half of them listed as suffixes.
quelvarin::srs::test::Bytes synthetic_file(std::size_t entries) {
  std::mt19937_64 rng(19);
  const char* tlds[] = {"com", "net", "org", "cn", "io", "jp", "de", "co.uk"};
  auto word = [&](std::size_t min, std::size_t max) {
    std::string w;
    const std::size_t n = min + rng() % (max - min + 1);
    for (std::size_t i = 0; i < n; ++i) w.push_back(static_cast<char>('a' + rng() % 26));
    return w;
  };
  std::vector<std::string> keys;
  keys.reserve(entries);
  while (keys.size() < entries) {
    const std::string site = word(4, 12) + "." + tlds[rng() % 8];
    const std::size_t hosts = 1 + rng() % 40;
    for (std::size_t h = 0; h < hosts && keys.size() < entries; ++h) {
      std::string domain = h == 0 ? site : word(2, 10) + (rng() % 3 ? "" : "-" + word(2, 5)) +
                                               std::to_string(rng() % 100) + "." + site;
      std::string key(domain.rbegin(), domain.rend());
      if (rng() % 2) key += "\x0A";
      keys.push_back(std::move(key));
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  quelvarin::srs::test::Builder b;
  b.uvarint(1).byte(0).byte(2).domain_set(keys).byte(0xFF).byte(0);
  return quelvarin::srs::test::srs_file(b.bytes());
}

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    c.dir = fs::temp_directory_path() / ("srs_bench." + std::to_string(getpid()));
    fs::create_directories(c.dir);
    // A copy: the match benchmark moves its modification time.
    const fs::path original = largest_real();
    c.real_name = original.filename().string();
    c.real = c.dir / c.real_name;
    fs::copy_file(original, c.real);
    fs::permissions(c.real, fs::perms::owner_read | fs::perms::owner_write);
    c.synthetic = c.dir / "synthetic.srs";
    const auto bytes = synthetic_file(120'000);
    std::ofstream(c.synthetic, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    c.config = c.dir / "config.json";
    std::ofstream(c.config) << R"({"route":{"rule_set":[)"
                            << R"({"tag":"real","type":"local","path":")" << c.real.string()
                            << R"("},{"tag":"synthetic","type":"local","path":")"
                            << c.synthetic.string() << R"("}]}})";
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(corpus().dir, ec);
    });
    return c;
  }();
  return c;
}

const fs::path& file_of(const std::string& tag) {
  return tag == "real" ? corpus().real : corpus().synthetic;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  return read_whole_file(path).value_or(std::vector<std::uint8_t>{});
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Best of several runs of reading and inflating the file: the yardstick of the ratios.
double inflate_seconds(const fs::path& path, std::size_t* inflated = nullptr) {
  double best = 1e9;
  for (int i = 0; i < 15; ++i) {
    const auto t = Clock::now();
    auto file = read_bytes(path);
    auto body = open_srs_body(file);
    benchmark::DoNotOptimize(body);
    best = std::min(best, seconds_since(t));
    if (inflated && body) *inflated = body->remaining();
  }
  return best;
}

void reset_peak() { g_heap_peak = g_heap_now.load(); }

void BM_Inflate(benchmark::State& state, std::string tag) {
  const fs::path& path = file_of(tag);
  for (auto _ : state) {
    auto file = read_bytes(path);
    benchmark::DoNotOptimize(open_srs_body(file));
  }
  std::size_t inflated = 0;
  inflate_seconds(path, &inflated);
  state.counters["stored_kib"] = static_cast<double>(fs::file_size(path)) / 1024;
  state.counters["inflated_mib"] = static_cast<double>(inflated) / (1 << 20);
}

// The listing command end to end: find and read the file, decode, build the answer and write
// its text as the shell sends it to the page.
void BM_List(benchmark::State& state, std::string tag) {
  std::size_t inflated = 0;
  const double yardstick = inflate_seconds(file_of(tag), &inflated);
  std::size_t output = 0, entries = 0, peak = 0;
  double total = 0;
  for (auto _ : state) {
    const std::size_t base = g_heap_now;
    reset_peak();
    const auto t = Clock::now();
    auto answer = srs_list_provider("", corpus().config.string(), "", tag);
    if (!answer) return state.SkipWithError(answer.error().c_str());
    std::string text = answer->dump();
    total += seconds_since(t);
    peak = std::max(peak, g_heap_peak.load() - base);
    output = text.size();
    entries = answer->size();
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["x_inflate"] = mean / yardstick;
  state.counters["output_mib"] = static_cast<double>(output) / (1 << 20);
  state.counters["peak_heap_mib"] = static_cast<double>(peak) / (1 << 20);
  // The memory goal: at most 4 x the inflated body plus the output.
  state.counters["peak_over_goal"] =
      static_cast<double>(peak) / static_cast<double>(4 * inflated + output);
}

// A match on a file that changed since the last call (its modification time moves before every
// call), so nothing decoded earlier may serve it.
void BM_MatchFirst(benchmark::State& state, std::string tag, const char* query) {
  const fs::path& path = file_of(tag);
  const double yardstick = inflate_seconds(path);
  double total = 0;
  std::size_t peak = 0;
  long tick = 0;
  for (auto _ : state) {
    state.PauseTiming();
    timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + ++tick, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
    state.ResumeTiming();
    const std::size_t base = g_heap_now;
    reset_peak();
    const auto t = Clock::now();
    benchmark::DoNotOptimize(srs_match_provider("", corpus().config.string(), "", tag, query));
    total += seconds_since(t);
    peak = std::max(peak, g_heap_peak.load() - base);
  }
  state.counters["x_inflate"] = total / static_cast<double>(state.iterations()) / yardstick;
  state.counters["peak_heap_mib"] = static_cast<double>(peak) / (1 << 20);
}

// Repeated matches on an unchanged file, as the rules page's match test makes them.
void BM_MatchRepeat(benchmark::State& state, std::string tag, const char* query) {
  const double yardstick = inflate_seconds(file_of(tag));
  double total = 0;
  for (auto _ : state) {
    const auto t = Clock::now();
    benchmark::DoNotOptimize(srs_match_provider("", corpus().config.string(), "", tag, query));
    total += seconds_since(t);
  }
  state.counters["x_inflate"] = total / static_cast<double>(state.iterations()) / yardstick;
}

void BM_WorstPatternSet(benchmark::State& state) {
  quelvarin::srs::test::Builder b;
  b.domain_set({std::string(100, '*') + "z"});
  SrsCursor cursor(b.bytes());
  const auto set = *read_succinct_set(cursor);
  const std::string domain(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(match_domain_pattern_set(set, domain));
}

void register_all() {
  for (std::string tag : {"real", "synthetic"}) {
    benchmark::RegisterBenchmark(("Inflate/" + tag).c_str(), BM_Inflate, tag)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("List/" + tag).c_str(), BM_List, tag)
        ->Unit(benchmark::kMillisecond);
    for (auto [name, query] : {std::pair{"miss", "qzxj-unlisted.invalid"},
                               std::pair{"hit", "data.jsdelivr.com"}}) {
      benchmark::RegisterBenchmark(("MatchFirst/" + tag + "/" + name).c_str(), BM_MatchFirst, tag,
                                   query)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("MatchRepeat/" + tag + "/" + name).c_str(), BM_MatchRepeat,
                                   tag, query)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::RegisterBenchmark("WorstPatternSet", BM_WorstPatternSet)->Arg(64)->Arg(253);
}

}  // namespace

int main(int argc, char** argv) {
  corpus();
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
