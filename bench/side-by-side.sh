#!/usr/bin/env bash
# Measures vantrel-relay beside ser2net, Debian's plain serial-to-TCP relay, on the same
# generated headset stream with 1, 10, 100 and 1000 raw clients, then the relay alone at the
# dispatch interval 0 (every record sent at once) with 10 clients. Installs ser2net when it is
# missing, builds what it needs in BUILD_DIR (default build/) and prints Markdown tables.
#
#   bench/side-by-side.sh [BUILD_DIR] [-- side_by_side options]
#
# The machine should be otherwise quiet: CPU and wake-up figures of a busy machine vary from
# run to run, so compare the two relays within one run.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build
if (($#)) && [[ "$1" != "--" ]]; then
  build="$1"
  shift
fi
[[ "${1:-}" == "--" ]] && shift

if ! command -v ser2net >/dev/null && [[ ! -x /usr/sbin/ser2net ]]; then
  echo "side-by-side: installing ser2net" >&2
  sudo_=()
  ((EUID == 0)) || sudo_=(sudo)
  "${sudo_[@]}" apt-get install -y ser2net
fi
ser2net_bin=$(command -v ser2net || echo /usr/sbin/ser2net)
# Installing the package starts its system service; that one is not part of the measurement.

if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BENCH=ON >/dev/null
fi
cmake --build "$build" --target side_by_side vantrel-relay -j "$(($(nproc) < 6 ? $(nproc) : 6))"

"$build/bin/side_by_side" --ser2net "$ser2net_bin" --clients 1,10,100,1000 "$@"
echo
"$build/bin/side_by_side" --ser2net "$ser2net_bin" --clients 10 --interval 0 --idle 0 "$@"
