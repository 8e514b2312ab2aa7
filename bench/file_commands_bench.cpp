// The configuration copy that compares digests, and the runtime file search over a wide tree.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "commands/binary/runtime_files.h"
#include "commands/config/config_files.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A 1 MiB profile copied onto an equal running configuration (nothing written) or onto a
// different one (written atomically every time).
void BM_CopyToRunningConfig(benchmark::State& state) {
  fs::path home = scratch("bench-copy");
  setenv("HOME", home.c_str(), 1);
  fs::path a = home / "a.json", b = home / "b.json";
  std::string content(1 << 20, 'x');
  std::ofstream(a) << content;
  content.back() = 'y';
  std::ofstream(b) << content;
  bool alternate = state.range(0) != 0;
  bool flip = false;
  for (auto _ : state) {
    auto result = quelvarin::config::copy_to_running_config(((alternate && flip) ? b : a).string());
    flip = !flip;
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * (1 << 20));
  fs::remove_all(home);
}
BENCHMARK(BM_CopyToRunningConfig)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Worst case: nothing to find, every folder down to the depth limit listed. Each folder holds
// `fanout` files and 2 sub-folders, so 2^9 - 1 = 511 folders are listed.
void BM_DetectRuntimeFilesNothingFound(benchmark::State& state) {
  fs::path base = scratch("bench-detect");
  auto fill = [&](auto& self, const fs::path& dir, int depth) -> void {
    for (int i = 0; i < state.range(0); ++i) std::ofstream(dir / ("file" + std::to_string(i)));
    if (depth == 8) return;
    for (const char* sub : {"a", "b"}) {
      fs::create_directory(dir / sub);
      self(self, dir / sub, depth + 1);
    }
  };
  fill(fill, base, 0);
  for (auto _ : state) {
    auto files = quelvarin::binary::detect_runtime_files(base.string());
    benchmark::DoNotOptimize(files);
  }
  fs::remove_all(base);
}
BENCHMARK(BM_DetectRuntimeFilesNothingFound)->Arg(0)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
