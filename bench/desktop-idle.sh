#!/usr/bin/env bash
# The desktop program's footprint, measured (not a test):
#   1. vantrel-relay-qt idle in an X11 tray with no client: resident memory and wake-ups per
#      second, before the first session and after one (a client streams for a while, leaves);
#   2. CPU while streaming raw output to 10 clients, for vantrel-relay and vantrel-relay-qt
#      one after the other under the same virtual headset.
#   bench/desktop-idle.sh [BUILD_DIR] [SECONDS]
# Wake-ups are the context switches of all the program's threads over the window.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
window=${2:-10}
bin=$(realpath "$build/bin")
for tool in Xvfb trayer dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "desktop-idle: $tool is missing" >&2; exit 1; }
done
if [[ -z "${VANTREL_BENCH_SESSION:-}" ]]; then
  VANTREL_BENCH_SESSION=1 exec dbus-run-session -- "$0" "$build" "$window"
fi

source scripts/desktop-world.sh
desktop_world vantrel-bench

rss_mib() { awk '/VmRSS/ {printf "%.1f", $2 / 1024}' /proc/"$1"/status; }
cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
idle_figures() { # label pid
  local before after
  before=$(switches "$2")
  sleep "$window"
  after=$(switches "$2")
  printf '%-28s RSS %6s MiB   wake-ups %5.1f/s\n' "$1" "$(rss_mib "$2")" \
    "$(echo "($after - $before) / $window" | bc -l)"
}
raw_clients() { # port count -> pids of readers
  local i
  client_pids=()
  for ((i = 0; i < $2; i++)); do
    bash -c "exec 3<>/dev/tcp/127.0.0.1/$1; printf '{\"enableRawOutput\":true,\"format\":\"Json\"}\r\n' >&3; exec cat <&3 >/dev/null" &
    client_pids+=($!)
    pids+=($!)
  done
}
stop_clients() {
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait "${client_pids[@]}" 2>/dev/null || true
}

echo "vantrel-relay-qt in an X11 tray, no client, ${window} s windows:"
start_sim "$bin"
"$bin/vantrel-relay-qt" --port 0 --device-dir "$world/devices" >"$world/qt.log" 2>&1 &
qt=$!
pids+=($qt)
port=$(wait_port "$world/qt.log")
sleep 3
idle_figures "before the first session" "$qt"
raw_clients "$port" 1
sleep "$window"
stop_clients
sleep 5 # the relay lets the headset go once the last client has left
idle_figures "after one session" "$qt"
kill "$qt"
wait "$qt" 2>/dev/null || true

echo "CPU streaming raw output to 10 clients, ${window} s, one program after the other:"
hz=$(getconf CLK_TCK)
for program in vantrel-relay vantrel-relay-qt; do
  log=$world/$program.log
  "$bin/$program" --port 0 --device-dir "$world/devices" >"$log" 2>&1 &
  relay=$!
  pids+=($relay)
  port=$(wait_port "$log")
  raw_clients "$port" 10
  sleep 3 # connected and streaming
  before=$(cpu_ticks "$relay")
  sleep "$window"
  after=$(cpu_ticks "$relay")
  printf '%-28s CPU %5.1f %% of one core   RSS %6s MiB\n' "$program" \
    "$(echo "100 * ($after - $before) / $hz / $window" | bc -l)" "$(rss_mib "$relay")"
  stop_clients
  kill "$relay"
  wait "$relay" 2>/dev/null || true
  sleep 1
done
