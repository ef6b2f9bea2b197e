#!/usr/bin/env bash
# Installs what building and testing Vantrel Relay needs on Debian 12, from Debian's archive.
# Run as root (sudo ./scripts/setup.sh). Packages already present are left alone.
#   scripts/setup.sh             everything: the build, the tests, the desktop program, packaging
#   scripts/setup.sh --runtime   only what scripts/demo.sh needs to build and run the headless
#                                relay, the virtual headset and the monitor: no test stack, no
#                                desktop program, no MQTT broker (whose package starts a service)
set -euo pipefail

runtime_only=false
for arg in "$@"; do
  case "$arg" in
    --runtime) runtime_only=true ;;
    -h | --help)
      sed -n '2,7s/^# \{0,1\}//p' "$0"
      exit 0
      ;;
    *)
      echo "setup: unknown option $arg (--runtime or nothing)" >&2
      exit 2
      ;;
  esac
done

# What the relay and its tools are built from; libmosquitto-dev is the MQTT bridge's client
# library only, never the broker.
runtime=(
  cmake g++ ninja-build pkg-config gettext
  libasio-dev nlohmann-json3-dev libplist-dev libsystemd-dev libmosquitto-dev
)
packages=(
  "${runtime[@]}"
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  locales procps python3
  help2man scdoc dpkg-dev file lintian desktop-file-utils man-db systemd
  mosquitto mosquitto-clients openssl
  dbus
  # The desktop program and its tests under a virtual X server and a private bus.
  qt6-base-dev libxcb1-dev xvfb xauth trayer xdotool imagemagick fonts-dejavu-core
)
if $runtime_only; then
  packages=("${runtime[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: run this script with sudo to install them" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The locale tests check that numbers never take a decimal comma; give them one to try.
if ! $runtime_only && [[ $(id -u) -eq 0 ]] && ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  if [[ -f /etc/locale.gen ]]; then
    sed -i 's/^# *\(de_DE.UTF-8 UTF-8\)/\1/' /etc/locale.gen
    grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' >>/etc/locale.gen
    locale-gen >/dev/null 2>&1 || echo "setup: locale-gen failed; the decimal-comma test is skipped" >&2
  fi
fi
echo "setup: done"
