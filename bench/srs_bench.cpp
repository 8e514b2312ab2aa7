// Listing and matching rule sets through the commands, against the cost of only reading and
// inflating the same file in the same run: every real rule set of the shared fixtures (or the
// file SRS_BENCH_REAL names), a synthetic domain set of the same shape as the largest real ones
// with 120,000 entries, and a synthetic IP set of 50,000 ranges.
//
// The fixtures are looked up in $QUELVARIN_FIXTURES_DIR, else in the folder the build was
// configured with (-DQUELVARIN_FIXTURES_DIR=..., by default ../shared/fixtures beside the
// checkout). The tags are the files' names without ".srs", "synthetic", "synthetic-ip", and
// "real" for the largest real one.
//
// List/TAG, in this process. Counters: x_inflate is the mean time of one call divided by the time
// of reading and inflating the same file (best of several runs, taken in the same benchmark);
// peak_rss_mib is the most memory the call added to the process (resident pages, so the text's
// own range counts too), peak_heap_mib the most C++ heap it held at once; inflated_mib and
// output_mib are the inflated body and the answer's JSON text; peak_over_goal is peak_rss over
// the goal, the body plus the text plus 10 %.
//
// Pipe/TAG, end to end as the page asks: a second process (this program, started with --serve)
// takes the listing command through the dispatcher, as the window's bridge hands it over, and
// writes the answer's text to a pipe, from which this process reads it whole. Each iteration
// asks, in turn (the order rotating from one iteration to the next, so that a shared machine's
// load falls on all three alike), for
//   list     the listing command;
//   inflate  reading and inflating the file, answered with "[]";
//   floor    reading and inflating the file and writing the listing's text, kept from before:
//            the least a listing can cost on this road.
// The second process is started once, before the first iteration, as the window's process is
// there before the page asks: no variant pays for starting a process. The listing goes through
// the dispatcher and the run time's threads as the bridge's calls do; the other two run on the
// second process's own thread, and all three answer through the same pipe to the same reader.
// Counters: list_ms, inflate_ms and floor_ms, the median of each; x_inflate = list / inflate and
// x_floor = list / floor; x_inflate_here = list over List/TAG's yardstick (inflating in this
// process, with no process and no pipe); output_mib, the text.
//
// `srs_bench --once TAG` lists TAG once after one inflate, each in a function of its own, for an
// instruction count that a loaded machine cannot disturb:
//   valgrind --tool=callgrind --callgrind-out-file=srs.cg build/bench/srs_bench --once synthetic
//   callgrind_annotate --inclusive=yes srs.cg | grep -E 'inflate_once|list_once'
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <new>
#include <optional>
#include <random>

#include "commands/srs/srs_body.h"
#include "commands/srs/srs_commands.h"
#include "commands/srs/srs_listing.h"
#include "commands/srs/srs_matching.h"
#include "commands/srs/succinct_domain_set.h"
#include "commands/srs/whole_file.h"
#include "headless_app.h"
#include "main/dispatcher.h"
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

// The counted heap, kept out of line: were malloc and free inlined into the operators below, the
// compiler would see free() take memory that came from operator new (-Wmismatched-new-delete),
// though both ends are this one C allocator.
[[gnu::noinline]] void* counted_malloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  note_alloc(p);
  return p;
}

[[gnu::noinline]] void counted_free(void* p) noexcept {
  if (!p) return;
  g_heap_now -= malloc_usable_size(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = counted_malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fs = std::filesystem;
using namespace quelvarin::srs;
using Clock = std::chrono::steady_clock;

// One directory with a configuration naming every rule set as a local file, so the commands take
// their whole road: find the file, read it, inflate, decode, answer. Each file is TAG.srs.
struct Corpus {
  fs::path dir;
  fs::path config;
  std::vector<std::string> tags;  // "real" first, then the fixtures by size, then the synthetic
  std::map<std::string, fs::path> files;
};

fs::path fixtures_dir() {
  const char* env = std::getenv("QUELVARIN_FIXTURES_DIR");
  return env != nullptr && *env != '\0' ? fs::path(env) : fs::path(QUELVARIN_FIXTURES_DIR);
}

// The real rule sets to list: SRS_BENCH_REAL, else every one of the fixtures, largest first.
std::vector<fs::path> real_rule_sets() {
  if (const char* chosen = std::getenv("SRS_BENCH_REAL"); chosen != nullptr && *chosen != '\0') {
    if (!fs::is_regular_file(chosen)) return {};
    return {fs::path(chosen)};
  }
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fixtures_dir() / "srs", ec)) {
    if (e.path().extension() == ".srs" && e.is_regular_file(ec)) found.push_back(e.path());
  }
  std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
    return fs::file_size(a) > fs::file_size(b);
  });
  return found;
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
      std::string domain = h == 0 ? site
                                  : word(2, 10) + (rng() % 3 ? "" : "-" + word(2, 5)) +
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

// Address ranges shaped like a country's list: IPv4 ranges first and IPv6 ones after, as the
// core's compiler sorts them, with gaps between them; each starts on a boundary of its size and
// covers one to three aligned blocks.
quelvarin::srs::test::Bytes synthetic_ip_file(std::size_t ranges) {
  using quelvarin::srs::test::Bytes;
  std::mt19937_64 rng(23);
  std::vector<std::pair<Bytes, Bytes>> list;
  list.reserve(ranges);
  const std::uint64_t multiples[] = {1, 1, 1, 2, 3};
  // The next range's first address after `at`, of 2^bits times a multiple of addresses.
  auto next = [&](std::uint64_t& at, int bits) {
    const std::uint64_t block = std::uint64_t{1} << bits;
    at = (at + block * (1 + rng() % 3)) & ~(block - 1);  // a gap, and the boundary
    const std::uint64_t first = at;
    at += block * multiples[rng() % 5];
    return std::pair{first, at - 1};
  };
  const std::size_t v4_count = ranges * 3 / 5;
  std::uint64_t v4 = std::uint64_t{1} << 24;
  for (std::size_t i = 0; i < v4_count; ++i) {
    const auto [first, last] = next(v4, 8 + static_cast<int>(rng() % 8));
    const auto be = [](std::uint64_t a) {
      return Bytes{static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                   static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
    };
    list.emplace_back(be(first), be(last));
  }
  // In 2001::/16, counted in /48 networks.
  std::uint64_t v6 = std::uint64_t{0x2001} << 32;
  for (std::size_t i = v4_count; i < ranges; ++i) {
    const auto [first, last] = next(v6, static_cast<int>(rng() % 8));
    const auto be = [](std::uint64_t network, std::uint8_t fill) {
      Bytes out(16, fill);
      for (int k = 0; k < 6; ++k) out[k] = static_cast<std::uint8_t>(network >> (40 - 8 * k));
      return out;
    };
    list.emplace_back(be(first, 0), be(last, 0xFF));
  }
  quelvarin::srs::test::Builder b;
  b.uvarint(1).byte(0).byte(6).ip_set(list).byte(0xFF).byte(0);
  return quelvarin::srs::test::srs_file(b.bytes());
}

std::vector<fs::path> g_real_sources;

void write_file(const fs::path& path, const quelvarin::srs::test::Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Written once, before any benchmark; the folder goes away at exit, or at once when writing it
// fails.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    c.dir = fs::temp_directory_path() / ("srs_bench." + std::to_string(getpid()));
    fs::create_directories(c.dir);
    try {
      // Copies: the match benchmark moves their modification time.
      auto copy = [&](const std::string& tag, const fs::path& source) {
        const fs::path to = c.dir / (tag + ".srs");
        fs::copy_file(source, to);
        fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
        c.tags.push_back(tag);
        c.files[tag] = to;
      };
      copy("real", g_real_sources.front());
      for (const fs::path& source : g_real_sources) copy(source.stem().string(), source);
      c.tags.push_back("synthetic");
      c.files["synthetic"] = c.dir / "synthetic.srs";
      write_file(c.files["synthetic"], synthetic_file(120'000));
      c.tags.push_back("synthetic-ip");
      c.files["synthetic-ip"] = c.dir / "synthetic-ip.srs";
      write_file(c.files["synthetic-ip"], synthetic_ip_file(50'000));
      c.config = c.dir / "config.json";
      std::ofstream config(c.config);
      config << R"({"route":{"rule_set":[)";
      for (std::size_t i = 0; i < c.tags.size(); ++i) {
        config << (i == 0 ? "" : ",") << R"({"tag":")" << c.tags[i]
               << R"(","type":"local","path":")" << c.files[c.tags[i]].string() << R"("})";
      }
      config << "]}}";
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
  return corpus().files.at(tag);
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

void reset_peak() {
  g_heap_peak = g_heap_now.load();
}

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

// The served side of Pipe/TAG: a process that answers requests, one line each ("list TAG",
// "inflate TAG", "floor TAG"), on its standard output with the answer's length (8 bytes) and its
// text, both in one write.
class Served {
 public:
  explicit Served(fs::path dir) : dir_(std::move(dir)) {}

  int run() {
    std::string line;
    while (std::getline(std::cin, line)) {
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) return 2;
      const std::string op = line.substr(0, space), tag = line.substr(space + 1);
      std::optional<quelvarin::JsonText> text;
      if (op == "list") {
        text = list(tag);
      } else if (op == "inflate") {
        inflate(tag);
        text = quelvarin::JsonText("[]");
      } else if (op == "floor") {
        // The text itself is the listing's, made once before.
        auto kept = floors_.find(tag);
        if (kept == floors_.end()) {
          auto listed = list(tag);
          if (!listed) return 1;
          kept = floors_.emplace(tag, *listed).first;
        }
        inflate(tag);
        text = kept->second;
      } else {
        return 2;
      }
      if (!text || !write_answer(text->view())) return 1;
    }
    return 0;
  }

 private:
  // The command as the window's bridge hands it to the dispatcher, answered on a task.
  std::optional<quelvarin::JsonText> list(const std::string& tag) {
    std::promise<quelvarin::shell::Answer> answered;
    auto result = answered.get_future();
    nlohmann::json payload = {{"workingDir", ""},
                              {"configPath", (dir_ / "config.json").string()},
                              {"singboxPath", ""},
                              {"tag", tag}};
    quelvarin::shell::Invocation invocation{
        "srs_list_provider", std::move(payload), app_,
        quelvarin::shell::Responder(
            [&answered](quelvarin::shell::Answer a) { answered.set_value(std::move(a)); })};
    if (!quelvarin::dispatch_command(std::move(invocation))) return std::nullopt;
    quelvarin::shell::Answer answer = result.get();
    if (!answer) {
      std::fprintf(stderr, "srs_bench: %s\n", answer.error().c_str());
      return std::nullopt;
    }
    if (const quelvarin::JsonText* text = answer->text()) return *text;
    return quelvarin::JsonText(answer->dump());
  }

  void inflate(const std::string& tag) {
    auto file = read_whole_file(dir_ / (tag + ".srs"));
    if (file) benchmark::DoNotOptimize(open_srs_body(*file));
  }

  static bool write_answer(std::string_view text) {
    std::uint64_t length = text.size();
    iovec parts[2] = {{&length, sizeof length}, {const_cast<char*>(text.data()), text.size()}};
    std::size_t left = sizeof length + text.size();
    iovec* part = parts;
    int count = 2;
    while (left > 0) {
      const ssize_t n = ::writev(STDOUT_FILENO, part, count);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      left -= static_cast<std::size_t>(n);
      for (auto done = static_cast<std::size_t>(n); done > 0;) {
        const std::size_t step = std::min(done, part->iov_len);
        part->iov_base = static_cast<char*>(part->iov_base) + step;
        part->iov_len -= step;
        done -= step;
        if (part->iov_len == 0 && count > 1) ++part, --count;
      }
    }
    return true;
  }

  fs::path dir_;
  std::shared_ptr<quelvarin::testing::HeadlessApp> app_ =
      std::make_shared<quelvarin::testing::HeadlessApp>();
  std::map<std::string, quelvarin::JsonText> floors_;
};

// The asking side: this program started again with --serve, its standard input and output two
// pipes.
class Server {
 public:
  Server() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    std::string dir = corpus().dir.string();
    char* argv[] = {exe.data(), const_cast<char*>("--serve"), dir.data(), nullptr};
    const int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn");
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  // The answer's size, its text read whole into `text`; 0 when the served side failed.
  std::size_t ask(const std::string& op, const std::string& tag) {
    const std::string line = op + " " + tag + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 0;
    std::uint64_t length = 0;
    if (!read_all(&length, sizeof length)) return 0;
    if (text_.size() < length) text_.resize(length);
    if (!read_all(text_.data(), length)) return 0;
    return length;
  }
  std::string_view text(std::size_t size) const { return {text_.data(), size}; }

 private:
  bool read_all(void* to, std::size_t size) {
    auto* p = static_cast<char*>(to);
    while (size > 0) {
      const ssize_t n = ::read(from_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::vector<char> text_;
};

Server& server() {
  static Server s;
  return s;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_Pipe(benchmark::State& state, std::string tag) {
  Server& s = server();
  const char* ops[] = {"list", "inflate", "floor"};
  std::size_t output = 0;
  for (const char* op : ops) {  // the served side warms up, and makes the floor's text
    if (s.ask(op, tag) == 0) return state.SkipWithError("the served side failed");
  }
  output = s.ask("list", tag);
  const std::string listing(s.text(output));
  if (s.ask("floor", tag) != output || s.text(output) != listing) {
    return state.SkipWithError("the floor's text is not the listing's");
  }
  std::vector<double> times[3];
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 3; ++k) {
      const std::size_t i = (round + k) % 3;
      const auto t = Clock::now();
      if (s.ask(ops[i], tag) == 0) return state.SkipWithError("the served side failed");
      times[i].push_back(seconds_since(t));
    }
    ++round;
  }
  const double list = median(times[0]), inflate = median(times[1]), floor = median(times[2]);
  state.counters["list_ms"] = list * 1e3;
  state.counters["inflate_ms"] = inflate * 1e3;
  state.counters["floor_ms"] = floor * 1e3;
  state.counters["x_inflate"] = list / inflate;
  state.counters["x_floor"] = list / floor;
  state.counters["x_inflate_here"] = list / inflate_seconds(file_of(tag));
  state.counters["output_mib"] = static_cast<double>(output) / (1 << 20);
}

void register_all() {
  for (const std::string& tag : corpus().tags) {
    benchmark::RegisterBenchmark(("Inflate/" + tag).c_str(), BM_Inflate, tag)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("List/" + tag).c_str(), BM_List, tag)
        ->Unit(benchmark::kMillisecond);
    // Its time is the other process's: the iterations are counted by the clock, for long
    // enough that the medians hold on a busy machine.
    benchmark::RegisterBenchmark(("Pipe/" + tag).c_str(), BM_Pipe, tag)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(2);
  }
  for (std::string tag : {"real", "synthetic"}) {
    for (auto [name, query] :
         {std::pair{"miss", "qzxj-unlisted.invalid"}, std::pair{"hit", "data.jsdelivr.com"}}) {
      benchmark::RegisterBenchmark(("MatchFirst/" + tag + "/" + name).c_str(), BM_MatchFirst, tag,
                                   query)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("MatchRepeat/" + tag + "/" + name).c_str(), BM_MatchRepeat, tag,
                                   query)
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
  if (argc == 3 && std::string_view(argv[1]) == "--serve") return Served(argv[2]).run();
  g_real_sources = real_rule_sets();
  if (g_real_sources.empty()) {
    std::fprintf(stderr,
                 "srs_bench: no rule set to list: found no .srs file in %s/srs (set "
                 "QUELVARIN_FIXTURES_DIR to the shared fixtures folder, or configure with "
                 "-DQUELVARIN_FIXTURES_DIR=...; or name one file with SRS_BENCH_REAL)\n",
                 fixtures_dir().c_str());
    return 2;
  }
  corpus();
  std::fprintf(stderr, "srs_bench: real rule set %s\n", g_real_sources.front().c_str());
  if (argc == 3 && std::string_view(argv[1]) == "--once") {
    const std::string tag = argv[2];
    if (!corpus().files.contains(tag)) return 2;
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
