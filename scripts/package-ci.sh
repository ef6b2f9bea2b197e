#!/usr/bin/env bash
# CI stage: builds both Debian packages from an existing build folder, checks them with
# lintian, installs them (dpkg -i, so run as root), tries what was installed - the relay
# with the installed virtual headset and monitor, every manual page, the desktop entry and
# the systemd units - then purges both and checks that none of their files is left.
#
#   scripts/package-ci.sh [BUILD_DIR]     (default: build, as scripts/test.sh left it)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
if [[ $(id -u) -ne 0 ]]; then
  echo "package-ci: installs packages system-wide; run it as root" >&2
  exit 1
fi

work=$(mktemp -d)
packages=()
relay="" sim=""
cleanup() {
  [[ -n "$relay" ]] && kill "$relay" 2>/dev/null
  [[ -n "$sim" ]] && kill "$sim" 2>/dev/null
  wait 2>/dev/null
  if ((${#packages[@]})); then
    dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "package-ci: $*" >&2
  exit 1
}

if ! (cd "$work" && bash "$root/scripts/package.sh" --build-dir "$build" >"$work/package.log" 2>&1); then
  cat "$work/package.log" >&2
  fail "scripts/package.sh failed"
fi
debs=("$work"/vantrel-relay_*.deb)
[[ -f "${debs[0]}" ]] || fail "no vantrel-relay package was built"
if compgen -G "$work/vantrel-relay-qt_*.deb" >/dev/null; then
  debs+=("$work"/vantrel-relay-qt_*.deb)
fi
for deb in "${debs[@]}"; do
  packages+=("$(dpkg-deb -f "$deb" Package)")
done
echo "package-ci: built ${packages[*]}"
if dpkg-deb -f "${debs[0]}" Depends | grep -qi 'qt'; then
  fail "the headless package depends on Qt: $(dpkg-deb -f "${debs[0]}" Depends)"
fi

if command -v lintian >/dev/null; then
  # Warnings are shown; an error fails the stage. The first upload closes no Debian bug.
  status=0
  lintian --fail-on error --suppress-tags initial-upload-closes-no-bugs "${debs[@]}" \
    >"$work/lintian.log" 2>&1 || status=$?
  grep -v '^running with root privileges' "$work/lintian.log" || true
  ((status == 0)) || fail "lintian reports errors"
fi

# Minimal images often tell dpkg to leave out manual pages and docs; these are under test.
dpkg --path-include='/usr/share/man/*' --path-include='/usr/share/doc/*' -i "${debs[@]}" >/dev/null
dpkg -L "${packages[@]}" | sort -u >"$work/files"
version=$(dpkg-deb -f "${debs[0]}" Version)
shown=$(/usr/bin/vantrel-relay --version)
[[ "$shown" == "vantrel-relay ${version%-*}" ]] || fail "--version says '$shown', package is $version"
echo "package-ci: $shown"

# Nothing of the source or build folder may be compiled into what was installed.
while read -r file; do
  if [[ -f "$file" && ! -L "$file" ]] && grep -qaF -e "$root/" -e "$build/" "$file"; then
    fail "$file holds a path of the source or build folder"
  fi
done <"$work/files"

# The installed relay with the installed virtual headset and monitor, in a private home.
home="$work/home"
mkdir -p "$home/config" "$home/documents" "$home/devices" "$home/run"
chmod 700 "$home/run"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DOCUMENTS_DIR="$home/documents"
export XDG_RUNTIME_DIR="$home/run" LANG=C.UTF-8
/usr/bin/vantrel-sim --device-dir "$home/devices" --duration 30 2>"$work/sim.log" &
sim=$!
# A relay of another user session on this machine would make this one step aside ("already
# running"); under its own process name, through a link, it runs all the same.
mkdir -p "$work/bin"
ln -s /usr/bin/vantrel-relay "$work/bin/vrelay-ci-$$"
"$work/bin/vrelay-ci-$$" --device-dir "$home/devices" --port 0 2>"$work/relay.log" &
relay=$!
port=""
for _ in $(seq 100); do
  port=$(sed -n 's/.*Listening on port \([0-9][0-9]*\).*/\1/p' "$work/relay.log" | head -n1)
  [[ -n "$port" ]] && break
  sleep 0.1
done
[[ -n "$port" ]] || { cat "$work/relay.log" >&2; fail "the installed relay did not listen"; }
/usr/bin/vantrel-monitor --port "$port" --raw --print --seconds 4 >"$work/records" 2>/dev/null || true
raw=$(grep -c '"rawEeg"' "$work/records" || true)
full=$(grep -c '"eegPower"' "$work/records" || true)
echo "package-ci: installed relay served $raw raw and $full full records in 4 s"
if ((raw < 500 || full < 1)); then
  cat "$work/relay.log" >&2
  fail "too few readings from the installed programs"
fi
kill "$relay" "$sim"
wait "$relay" "$sim" 2>/dev/null || true
relay="" sim=""

# Every program has its page, and every page is found.
while read -r file; do
  case "$file" in
    /usr/bin/*) man -w "$(basename "$file")" >/dev/null || fail "no manual page for $file" ;;
    /usr/share/man/man*/*.gz)
      page=$(basename "$file" .gz)
      man -w "${page##*.}" "${page%.*}" >/dev/null || fail "man does not find $file" ;;
  esac
done <"$work/files"
echo "package-ci: man finds $(grep -c '^/usr/share/man/man.*\.gz$' "$work/files") pages"

for entry in $(grep '^/usr/share/applications/.*\.desktop$' "$work/files"); do
  desktop-file-validate "$entry" || fail "desktop-file-validate rejects $entry"
  icon=$(sed -n 's/^Icon=//p' "$entry")
  compgen -G "/usr/share/icons/hicolor/*/apps/$icon.*" >/dev/null || fail "no icon $icon for $entry"
  echo "package-ci: $entry is valid"
done
# systemd is not the init process here: verify the user units as a user manager would load them.
for unit in $(grep -E '^/usr/lib/systemd/user/.*\.(service|socket)$' "$work/files"); do
  systemd-analyze --user verify "$unit" || fail "systemd-analyze rejects $unit"
  echo "package-ci: $unit verified"
done

dpkg --purge "${packages[@]}" >/dev/null
packages=()
while read -r path; do
  if [[ -e "$path" && ! -d "$path" ]] || [[ -d "$path" && "$path" == *vantrel* ]]; then
    fail "$path is left after dpkg --purge"
  fi
done <"$work/files"
echo "package-ci: both packages purged, nothing left"
