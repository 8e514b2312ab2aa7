// Listing and matching rule sets through the commands, against the cost of only reading and
// inflating the same file in the same run: the largest real rule set of the shared fixtures (or
// the file SRS_BENCH_REAL names) and a synthetic one of the same shape with 120,000 entries.
//
// The fixtures are looked up in $QUELVARIN_FIXTURES_DIR, else in the folder the build was
// configured with (-DQUELVARIN_FIXTURES_DIR=..., by default ../shared/fixtures beside the
// checkout).
//
// Counters: x_inflate is the mean time of one call divided by the time of reading and inflating
// the same file (best of several runs, taken in the same benchmark); peak_rss_mib is the most
// memory the call added to the process (resident pages, so the text's own range counts too),
// peak_heap_mib the most C++ heap it held at once; inflated_mib and output_mib are the inflated
// body and the answer's JSON text; peak_over_goal is peak_rss over the goal, the body plus the
// text plus 10 %.
//
// `srs_bench --once TAG` lists TAG once after one inflate, each in a function of its own, for an
// instruction count that a loaded machine cannot disturb:
//   valgrind --tool=callgrind --callgrind-out-file=srs.cg build/bench/srs_bench --once synthetic
//   callgrind_annotate --inclusive=yes srs.cg | grep -E 'inflate_once|list_once'
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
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

fs::path fixtures_dir() {
  const char* env = std::getenv("QUELVARIN_FIXTURES_DIR");
  return env != nullptr && *env != '\0' ? fs::path(env) : fs::path(QUELVARIN_FIXTURES_DIR);
}

// The real rule set to list: SRS_BENCH_REAL, else the largest of the fixtures.
std::optional<fs::path> real_rule_set() {
  if (const char* chosen = std::getenv("SRS_BENCH_REAL"); chosen != nullptr && *chosen != '\0') {
    return fs::is_regular_file(chosen) ? std::optional(fs::path(chosen)) : std::nullopt;
  }
  fs::path best;
  std::uintmax_t best_size = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fixtures_dir() / "srs", ec)) {
    if (e.path().extension() != ".srs" || !e.is_regular_file(ec)) continue;
    if (e.file_size() > best_size) best_size = e.file_size(), best = e.path();
  }
  if (best.empty()) return std::nullopt;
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

fs::path g_real_source;

// Written once, before any benchmark; the folder goes away at exit, or at once when writing it
// fails.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    c.dir = fs::temp_directory_path() / ("srs_bench." + std::to_string(getpid()));
    fs::create_directories(c.dir);
    try {
      // A copy: the match benchmark moves its modification time.
      c.real_name = g_real_source.filename().string();
      c.real = c.dir / c.real_name;
      fs::copy_file(g_real_source, c.real);
      fs::permissions(c.real, fs::perms::owner_read | fs::perms::owner_write);
      c.synthetic = c.dir / "synthetic.srs";
      const auto bytes = synthetic_file(120'000);
      std::ofstream(c.synthetic, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      c.config = c.dir / "config.json";
      std::ofstream(c.config) << R"({"route":{"rule_set":[)"
                              << R"({"tag":"real","type":"local","path":")" << c.real.string()
                              << R"("},{"tag":"synthetic","type":"local","path":")"
                              << c.synthetic.string() << R"("}]}})";
    } catch (...) {
      std::error_code ec;
      fs::remove_all(c.dir, ec);
      throw;
    }
    // The folder's name outlives the corpus: statics are gone by the time this runs.
    static const std::string* const dir = new std::string(c.dir.string());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*dir, ec);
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

// Resident memory from /proc/self/status, in bytes: "VmRSS" now, "VmHWM" the most since the
// last reset.
std::size_t status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t length = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, length, field) == 0 && line.size() > length && line[length] == ':') {
      return std::strtoull(line.c_str() + length + 1, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Hands freed heap back to the system and restarts the high-water mark from what is resident
// now, which it returns.
std::size_t reset_resident_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_bytes("VmRSS");
}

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

// The listing command end to end: find and read the file, inflate, decode and write the
// answer's text, the bytes the bridge hands to the page as they are.
void BM_List(benchmark::State& state, std::string tag) {
  std::size_t inflated = 0;
  const double yardstick = inflate_seconds(file_of(tag), &inflated);
  std::size_t output = 0, entries = 0, peak_heap = 0, peak_rss = 0;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t rss_base = reset_resident_peak();
    const std::size_t heap_base = g_heap_now;
    reset_peak();
    state.ResumeTiming();
    const auto t = Clock::now();
    auto answer = srs_list_provider("", corpus().config.string(), "", tag);
    if (!answer) return state.SkipWithError(answer.error().c_str());
    total += seconds_since(t);
    state.PauseTiming();
    peak_heap = std::max(peak_heap, g_heap_peak.load() - heap_base);
    peak_rss = std::max(peak_rss, status_bytes("VmHWM") - rss_base);
    const std::string_view text = answer->view();
    output = text.size();
    entries = static_cast<std::size_t>(std::count(text.begin(), text.end(), '{'));
    state.ResumeTiming();
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["x_inflate"] = mean / yardstick;
  state.counters["output_mib"] = static_cast<double>(output) / (1 << 20);
  state.counters["inflated_mib"] = static_cast<double>(inflated) / (1 << 20);
  state.counters["peak_heap_mib"] = static_cast<double>(peak_heap) / (1 << 20);
  state.counters["peak_rss_mib"] = static_cast<double>(peak_rss) / (1 << 20);
  state.counters["peak_over_goal"] =
      static_cast<double>(peak_rss) / (1.1 * static_cast<double>(inflated + output));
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

// The two sides of the ratio for the instruction count (see the top of this file).
[[gnu::noinline]] void inflate_once(const fs::path& path) {
  auto file = read_bytes(path);
  benchmark::DoNotOptimize(open_srs_body(file));
}

[[gnu::noinline]] void list_once(const std::string& tag) {
  auto answer = srs_list_provider("", corpus().config.string(), "", tag);
  if (!answer) std::fprintf(stderr, "srs_bench: %s\n", answer.error().c_str());
  benchmark::DoNotOptimize(answer);
}

}  // namespace

int main(int argc, char** argv) {
  auto real = real_rule_set();
  if (!real) {
    std::fprintf(stderr,
                 "srs_bench: no rule set to list: found no .srs file in %s/srs (set "
                 "QUELVARIN_FIXTURES_DIR to the shared fixtures folder, or configure with "
                 "-DQUELVARIN_FIXTURES_DIR=...; or name one file with SRS_BENCH_REAL)\n",
                 fixtures_dir().c_str());
    return 2;
  }
  g_real_source = *real;
  corpus();
  std::fprintf(stderr, "srs_bench: real rule set %s\n", g_real_source.c_str());
  if (argc == 3 && std::string_view(argv[1]) == "--once") {
    const std::string tag = argv[2];
    if (tag != "real" && tag != "synthetic") return 2;
    inflate_once(file_of(tag));
    list_once(tag);
    return 0;
  }
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
