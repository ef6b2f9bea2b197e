#!/usr/bin/env bash
# Shows Vantrel Relay at work without a headset: builds everything, starts the virtual
# headset in a temporary device directory, the relay watching that directory, and the
# terminal monitor attached to the relay. Ctrl-C ends all three.
#   scripts/demo.sh [monitor options]     e.g. --print, or --seconds 10
#   VANTREL_BUILD_DIR=dir scripts/demo.sh builds in dir instead of build/
# The relay runs with its settings in the temporary directory, so the demo leaves the
# user's own settings, login items and documents alone, and on a free port, so it does not
# clash with a relay already running on 13854.
set -euo pipefail
cd "$(dirname "$0")/.."

build="${VANTREL_BUILD_DIR:-build}"
echo "Building (cmake -S . -B $build -G Ninja) ..."
# A first build makes only what the demo runs, from what `scripts/setup.sh --runtime`
# installs; a build folder made before (by scripts/test.sh, say) keeps its own choices.
lean=()
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  lean=(-DVANTREL_TESTS=OFF -DVANTREL_BENCH=OFF -DVANTREL_GUI=OFF)
fi
cmake -S . -B "$build" -G Ninja "${lean[@]}" >/dev/null
# Only the programs the demo runs: quicker on a fresh machine than the tests and benchmarks.
targets=(vantrel-sim vantrel-monitor vantrel-decode)
if cmake --build "$build" --target help | grep -q '^vantrel-relay:'; then
  targets+=(vantrel-relay)
fi
if ! build_log=$(cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" 2>&1); then
  printf '%s\n' "$build_log" | tail -40
  echo "demo.sh: the build failed" >&2
  exit 1
fi
bin="$build/bin"

work=$(mktemp -d -t vantrel-demo.XXXXXX)
devices="$work/dev"
mkdir -p "$devices" "$work/config" "$work/documents" "$work/data"
pids=()

cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    # Give each a few seconds to end cleanly, then insist.
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $2 tenths of a second for the command in $1 to succeed.
wait_for() {
  for _ in $(seq "$2"); do
    if eval "$1"; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

show_log() {
  echo "--- $1 ---" >&2
  tail -20 "$2" >&2 || true
}

"$bin/vantrel-sim" --device-dir "$devices" 2>"$work/sim.log" &
pids+=($!)
link="$devices/tty.LumoPulseMobile-Sim"
if ! wait_for '[[ -L "$link" ]]' 50; then
  show_log vantrel-sim "$work/sim.log"
  echo "demo.sh: the virtual headset did not start" >&2
  exit 1
fi
echo "Virtual headset: $link -> $(readlink "$link")"

if [[ ! -x "$bin/vantrel-relay" ]]; then
  echo "demo.sh: $bin/vantrel-relay is not built yet, so there is no relay to watch." >&2
  echo "Showing the virtual headset's stream through vantrel-decode instead (Ctrl-C ends it)."
  stty -F "$link" raw -echo 57600
  "$bin/vantrel-decode" <"$link" || true
  exit 0
fi

XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_DOCUMENTS_DIR="$work/documents" \
  "$bin/vantrel-relay" --device-dir "$devices" --port 0 2>"$work/relay.log" &
pids+=($!)
relay_pid=$!
port_of_relay() {
  sed -n 's/.*Listening on port \([0-9][0-9]*\).*/\1/p' "$work/relay.log" | head -1
}
if ! wait_for '[[ -n "$(port_of_relay)" ]] || ! kill -0 "$relay_pid" 2>/dev/null' 100 ||
  [[ -z "$(port_of_relay)" ]]; then
  show_log vantrel-relay "$work/relay.log"
  echo "demo.sh: the relay did not start listening" >&2
  exit 1
fi
port=$(port_of_relay)
echo "Relay: listening on 127.0.0.1:$port, watching $devices"

# In the foreground, so Ctrl-C reaches it; the trap then ends the other two.
"$bin/vantrel-monitor" --port "$port" --raw "$@" || true
