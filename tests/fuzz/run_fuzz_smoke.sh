#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 in build-fuzz/ and runs each one briefly from its
# seed corpus, so they keep building and a crash on the seeds or near them is caught. Exits 77
# (skipped) when clang-14 or its libFuzzer runtime is missing.
#   QUELVARIN_FUZZ_SECONDS  time for each target (default 20)
#   QUELVARIN_FIXTURES_DIR  the shared fixtures (default: ../shared/fixtures beside the project)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-fuzz
seconds=${QUELVARIN_FUZZ_SECONDS:-20}
fixtures=${QUELVARIN_FIXTURES_DIR:-$root/../shared/fixtures}

if ! command -v clang-14 >/dev/null || ! command -v clang++-14 >/dev/null; then
  echo "SKIPPED: clang-14 is not installed (Debian packages clang-14, libclang-rt-14-dev)"
  exit 77
fi
if ! compgen -G "$(clang-14 -print-resource-dir)/lib/linux/libclang_rt.fuzzer-*.a" >/dev/null; then
  echo "SKIPPED: the libFuzzer runtime is not installed (Debian package libclang-rt-14-dev)"
  exit 77
fi

targets=(srs_decoder_fuzz cache_reader_fuzz request_line_fuzz)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

started=$SECONDS
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DQUELVARIN_FUZZ=ON \
  >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  echo "FAILED: configuring $build"
  exit 1
fi
if ! cmake --build "$build" --target "${targets[@]}" >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log"
  echo "FAILED: building the fuzz targets"
  exit 1
fi
echo "built ${targets[*]} in $((SECONDS - started)) s"

# Copies the seeds into a corpus folder of the run's own: libFuzzer adds the inputs it finds to
# its corpus, and nothing in the project may be written.
seed() {
  local corpus=$work/$1/corpus
  shift
  mkdir -p "$corpus"
  local file
  for file in "$@"; do
    [ -f "$file" ] && cp "$file" "$corpus/"
  done
  echo "$corpus"
}

declare -A corpus
if [ -d "$fixtures/srs" ]; then
  corpus[srs_decoder_fuzz]=$(seed srs_decoder_fuzz "$fixtures"/srs/*.srs)
else
  echo "note: $fixtures/srs is absent; the rule-set decoder starts from an empty corpus"
  corpus[srs_decoder_fuzz]=$(seed srs_decoder_fuzz)
fi
corpus[cache_reader_fuzz]=$(seed cache_reader_fuzz "$root"/tests/srs/bolt/*.db)
corpus[request_line_fuzz]=$(seed request_line_fuzz "$root"/tests/fuzz/corpus/request_line/*)

failed=0
for target in "${targets[@]}"; do
  dir=$work/$target
  log=$dir/fuzz.log
  started=$SECONDS
  # Crash inputs land in the run's folder (the default is the current folder); an input that
  # takes more than 30 s is reported as a hang.
  (cd "$dir" && "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=30 \
    -artifact_prefix="$dir/" -print_final_stats=1 "${corpus[$target]}" >"$log" 2>&1)
  code=$?
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log")
  if [ "$code" -eq 0 ]; then
    echo "ok: $target, ${runs:-?} runs in $((SECONDS - started)) s"
  else
    failed=1
    tail -n 80 "$log"
    for artifact in "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-*; do
      [ -f "$artifact" ] || continue
      echo "input that broke $target ($(basename "$artifact")), as hex:"
      od -An -tx1 -v "$artifact" | head -n 40
    done
    echo "FAILED: $target (exit code $code)"
  fi
done
exit "$failed"
