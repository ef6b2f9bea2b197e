#!/usr/bin/env bash
# Builds Vantrel Relay and runs its tests.
#   scripts/test.sh                         plain build in build/
#   scripts/test.sh --sanitize address,undefined   (or thread) in build-<sanitizer>/
#   scripts/test.sh --sanitize address,undefined --with-fuzzers
#       the same with clang in build-fuzz/, beside the fuzz targets that scripts/fuzz.sh runs
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
fuzzers=0
extra=()
while (($#)); do
  case "$1" in
    --sanitize) sanitize="$2"; shift 2 ;;
    --with-fuzzers) fuzzers=1; shift ;;
    --) shift; extra=("$@"); break ;;
    *) echo "test.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

build=build
if [[ -n "$sanitize" ]]; then
  build="build-${sanitize//,/-}"
fi
configure=()
if ((fuzzers)); then
  # One clang build serves the tests and the fuzz targets: a whole build fewer in CI.
  build=build-fuzz
  export CC=clang CXX=clang++
  configure+=(-DVANTREL_FUZZ=ON)
fi
jobs=$(nproc)

build_type=RelWithDebInfo
if [[ -n "$sanitize" ]]; then
  build_type=Debug # the sanitizer flags bring their own optimisation level
fi
cmake -S . -B "$build" -G Ninja -DVANTREL_SANITIZE="$sanitize" -DCMAKE_BUILD_TYPE="$build_type" \
  -DVANTREL_TESTS=ON -DVANTREL_GUI=ON -DVANTREL_BENCH=$([[ -z "$sanitize" ]] && echo ON || echo OFF) \
  "${configure[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
if [[ -n "$sanitize" && ${#extra[@]} -eq 0 ]]; then
  # The fault-matrix tests time real processes losing and finding their headset; under a
  # sanitizer every process runs several times slower, so they get the cores to themselves
  # after the rest.
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE '^reliability$'
  ctest --test-dir "$build" --output-on-failure -j 4 -L '^reliability$'
else
  ctest --test-dir "$build" --output-on-failure -j "$jobs" "${extra[@]}"
fi
