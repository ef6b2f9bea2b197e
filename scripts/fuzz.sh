#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, ASan and UBSan, and runs each for a bounded time.
#   scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build=build-fuzz

# Configured as `scripts/test.sh --sanitize address,undefined --with-fuzzers` configures it, so
# after that run nothing is built again.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DVANTREL_FUZZ=ON -DVANTREL_BENCH=OFF \
  -DVANTREL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug >/dev/null
# Only the fuzz targets and what they link: the programs and tests are built elsewhere.
targets=()
for src in fuzz/*_fuzz.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
pids=()
names=()
for target in "$build"/bin/*_fuzz; do
  [[ -x "$target" ]] || continue
  name=$(basename "$target")
  corpus="fuzz/corpus/${name%_fuzz}"
  work="$build/corpus/$name"
  mkdir -p "$work" "$corpus"
  # Runs start together so the whole stage takes one target's time on a machine with cores.
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/$name-" "$work" "$corpus" >"$build/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} ok ($(grep -m1 'stat::number_of_executed_units' "$build/${names[$i]}.log" | awk '{print $2}') runs)"
  else
    echo "fuzz: ${names[$i]} FAILED" >&2
    tail -n 60 "$build/${names[$i]}.log" >&2
    status=1
  fi
done
exit $status
