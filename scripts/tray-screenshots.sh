#!/usr/bin/env bash
# Screenshots of the desktop program's open status menu in an X11 tray (trayer) under a
# virtual X server, one per state: idle, connected, failed (with the reconnect entry) and
# connecting (the retries while the headset is away).
#   scripts/tray-screenshots.sh [BUILD_DIR [OUT_DIR]]
# Needs Xvfb, trayer, xdotool and ImageMagick's import; writes OUT_DIR/menu-<state>.png.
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
  click_tray_icon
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
kill "$sim"
wait "$sim" 2>/dev/null || true
# Failed until the first retry, 3 s on; the retries then show connecting while the headset
# stays away.
shoot failed
sleep 2
shoot connecting
exec 3>&-
echo "tray-screenshots: menu-idle.png, menu-connected.png, menu-failed.png, menu-connecting.png in $out"
