#!/usr/bin/env bash
# Screenshots of the desktop program's status menu, opened with a right click on its icon in an
# X11 tray (trayer) under a virtual X server, one per state: idle, connected, failed (with the
# reconnect entry) and connecting (the retries while the headset is away); and the signal
# window a left click opens while connected.
#   scripts/tray-screenshots.sh [BUILD_DIR [OUT_DIR]]
# Needs Xvfb, trayer, xdotool and ImageMagick's import; writes OUT_DIR/menu-<state>.png and
# OUT_DIR/signal-connected.png.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
out=${2:-$(mktemp -d -t vantrel-shots.XXXXXX)}
bin=$(realpath "$build/bin")
mkdir -p "$out"
for tool in Xvfb trayer xdotool import dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "tray-screenshots: $tool is missing" >&2; exit 1; }
done

if [[ -z "${VANTREL_SHOT_SESSION:-}" ]]; then
  # A session bus of our own, without a StatusNotifierWatcher: Qt takes the X11 tray.
  VANTREL_SHOT_SESSION=1 exec dbus-run-session -- "$0" "$build" "$out"
fi

source scripts/desktop-world.sh
# A tray along the top edge.
desktop_world vantrel-shot-world --SetDockType true --transparent false --tint 0x2b2f36 \
  --expand true

"$bin/vantrel-relay-qt" --port 0 --device-dir "$world/devices" >"$world/relay.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q "Status icon shown" "$world/relay.log" && break; sleep 0.05; done
port=$(wait_port "$world/relay.log")

shoot() {
  local state=$1
  sleep 1.5 # the icon follows the status
  click_tray_icon 3 # the right click opens the menu
  sleep 0.8
  import -window root "$out/menu-$state.png"
  xdotool key Escape
  sleep 0.3
}

shoot idle
start_sim "$bin"
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf '{"enableRawOutput":false,"format":"Json"}\r\n' >&3
shoot connected
click_tray_icon 1 # the left click opens the signal window
for _ in $(seq 50); do xdotool search --onlyvisible --name "Signal" >/dev/null 2>&1 && break; sleep 0.1; done
sleep 1.5 # a trace to see
import -window root "$out/signal-connected.png"
signal=$(xdotool search --onlyvisible --name "Signal" | head -1 || true)
[[ -n $signal ]] && xdotool windowunmap "$signal" # no window manager here to close it
sleep 0.3
kill "$sim"
wait "$sim" 2>/dev/null || true
# Failed until the first retry, 3 s on; the retries then show connecting while the headset
# stays away.
shoot failed
sleep 2
shoot connecting
exec 3>&-
echo "tray-screenshots: menu-idle.png, menu-connected.png, signal-connected.png, menu-failed.png, menu-connecting.png in $out"
