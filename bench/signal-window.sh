#!/usr/bin/env bash
# What the signal window costs, measured (not a test): vantrel-relay-qt in an X11 tray with the
# virtual headset streaming to one raw client, the window closed, then open (from the tray
# menu), then closed again, in one run:
#   - CPU of the program over each window, in % of one core;
#   - wake-ups per second of all its threads (context switches);
#   - how far apart the raw samples reach the client (the spread of the arrival gaps shows
#     whether the window holds up the data path).
#   bench/signal-window.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
window=${2:-10}
bin=$(realpath "$build/bin")
for tool in Xvfb trayer xdotool dbus-run-session python3; do
  command -v "$tool" >/dev/null || { echo "signal-window: $tool is missing" >&2; exit 1; }
done
if [[ -z "${VANTREL_BENCH_SESSION:-}" ]]; then
  VANTREL_BENCH_SESSION=1 exec dbus-run-session -- "$0" "$build" "$window"
fi

source scripts/desktop-world.sh
desktop_world vantrel-signal-bench --SetDockType true --transparent false --expand true

cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }
hz=$(getconf CLK_TCK)

start_sim "$bin"
"$bin/vantrel-relay-qt" --port 0 --device-dir "$world/devices" >"$world/relay.log" 2>&1 &
relay=$!
pids+=($relay)
for _ in $(seq 200); do grep -q "Status icon shown" "$world/relay.log" && break; sleep 0.05; done
port=$(wait_port "$world/relay.log")

# The raw client: it stamps each read and writes, per window, the arrival gaps' figures.
python3 - "$port" "$world/client" <<'PY' &
import socket, sys, time, os
port, out = int(sys.argv[1]), sys.argv[2]
s = socket.create_connection(("127.0.0.1", port))
s.sendall(b'{"enableRawOutput":true,"format":"Json"}\r\n')
marks = out + ".mark"
last = None
gaps = []
label = None
while True:
    data = s.recv(65536)
    if not data:
        break
    now = time.monotonic()
    if data.count(b"rawEeg") == 0:
        continue
    if os.path.exists(marks):
        with open(marks) as f:
            want = f.read().strip()
        if want != label:
            if label and gaps:
                gaps.sort()
                n = len(gaps)
                with open(out, "a") as f:
                    f.write("%s %d %.2f %.2f %.2f\n" % (label, n, gaps[n // 2] * 1e3,
                            gaps[int(n * 0.99)] * 1e3, gaps[-1] * 1e3))
            label, gaps = want, []
    if last is not None and label:
        gaps.append(now - last)
    last = now
PY
pids+=($!)

measure() { # label
  echo "$1" >"$world/client.mark"
  local cpu0 sw0 cpu1 sw1
  cpu0=$(cpu_ticks "$relay")
  sw0=$(switches "$relay")
  sleep "$window"
  cpu1=$(cpu_ticks "$relay")
  sw1=$(switches "$relay")
  printf '%-16s CPU %5.2f %% of one core   wake-ups %6.1f/s\n' "$1" \
    "$(echo "100 * ($cpu1 - $cpu0) / $hz / $window" | bc -l)" \
    "$(echo "($sw1 - $sw0) / $window" | bc -l)"
}

menu_entry() { # opens the status menu from the tray icon and picks the entry N downwards
  click_tray_icon 3 # the right click opens the menu
  sleep 0.8
  for ((i = 0; i < $1; i++)); do xdotool key Down; sleep 0.1; done
  xdotool key Return
}

sleep 3 # connected and streaming
echo "vantrel-relay-qt streaming raw output to one client, ${window} s windows:"
measure "window closed"
# Preferences is the first entry the keys reach, Show signal the next.
menu_entry 2
for _ in $(seq 50); do xdotool search --name "^Show signal$" >/dev/null 2>&1 && break; sleep 0.1; done
signal=$(xdotool search --name "^Show signal$" | tail -1 || true)
[[ -n $signal ]] || { echo "signal-window: the window did not open" >&2; exit 1; }
sleep 1
measure "window open"
xdotool windowclose "$signal" 2>/dev/null || xdotool key --window "$signal" ctrl+w || true
sleep 1
measure "closed again"
echo "end" >"$world/client.mark"
sleep 0.5
echo "Arrival gaps of raw batches at the client (count, median, 99th percentile, largest; ms):"
cat "$world/client" 2>/dev/null || echo "(none recorded)"
