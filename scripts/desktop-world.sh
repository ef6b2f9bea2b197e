# Sourced by the desktop scripts: a user's world in a temporary folder with a virtual X server
# and an X11 tray (trayer) on it; everything started is ended on exit.
#   desktop_world PREFIX [TRAYER OPTIONS...]   sets $world, $DISPLAY and the user's folders
#   start_sim BIN_DIR                          the virtual headset; its pid in $sim
#   wait_port LOG                              the port a relay logged it listens on
#   switches PID                               context switches of all its threads so far
#   click_tray_icon [BUTTON]                   a click on the tray's icon: 1 (the default) opens
#                                              the signal window, 3 the status menu

desktop_world() {
  local prefix=$1
  shift
  world=$(mktemp -d -t "$prefix.XXXXXX")
  mkdir -p "$world"/{home,config,devices,run}
  chmod 700 "$world/run"
  export HOME=$world/home XDG_CONFIG_HOME=$world/config XDG_RUNTIME_DIR=$world/run
  export VANTREL_RESOURCES=$PWD/resources LANG=C.UTF-8
  export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$world/no-system-bus
  pids=()
  trap desktop_world_end EXIT
  Xvfb -displayfd 9 -nolisten tcp -screen 0 640x360x24 9>"$world/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 100); do [[ -s $world/display ]] && break; sleep 0.05; done
  export DISPLAY=:$(head -1 "$world/display")
  trayer --edge top --align right --widthtype request --height 28 "$@" >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
}

desktop_world_end() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$world"
}

start_sim() {
  "$1/vantrel-sim" --device-dir "$world/devices" >"$world/sim.log" 2>&1 &
  sim=$!
  pids+=($sim)
  for _ in $(seq 100); do grep -q "vantrel-sim: ready" "$world/sim.log" && break; sleep 0.05; done
}

wait_port() {
  local port=""
  for _ in $(seq 200); do
    port=$(grep -o 'Listening on port [0-9]*' "$1" 2>/dev/null | head -1 | grep -o '[0-9]*$' || true)
    [[ -n $port ]] && break
    sleep 0.05
  done
  echo "$port"
}

switches() {
  local total=0 n
  for status in /proc/"$1"/task/*/status; do
    n=$(awk '/ctxt_switches/ {s += $2} END {print s}' "$status" 2>/dev/null || echo 0)
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

click_tray_icon() {
  local button=${1:-1}
  # trayer's panel is its largest window (the others are helpers).
  local best=0 geometry="" window
  for window in $(xdotool search --class trayer); do
    eval "$(xdotool getwindowgeometry --shell "$window")"
    if ((WIDTH * HEIGHT > best)); then
      best=$((WIDTH * HEIGHT))
      geometry="X=$X Y=$Y WIDTH=$WIDTH HEIGHT=$HEIGHT"
    fi
  done
  eval "$geometry"
  # The icon sits at the tray's right end.
  xdotool mousemove $((X + WIDTH - 14)) $((Y + HEIGHT / 2)) click "$button"
}
