#!/usr/bin/env bash
# Builds the two Debian packages into the current folder: vantrel-relay (headless relay,
# tools, systemd user units, manual pages) and vantrel-relay-qt (the desktop program).
#   scripts/package.sh                   a release build with Debian's hardening flags,
#                                        in build-package/ of the clone
#   scripts/package.sh --build-dir DIR   package an existing build folder as it is
# Needs what scripts/setup.sh installs. Install the result with
#   sudo apt install ./vantrel-relay_*.deb ./vantrel-relay-qt_*.deb
set -euo pipefail
out=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)

build=""
while (($#)); do
  case "$1" in
    --build-dir) build=$(cd "$2" && pwd); shift 2 ;;
    *) echo "package.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

cd "$root"
if [[ -z "$build" ]]; then
  build=$root/build-package
  # The flags Debian builds its own packages with (hardening, reproducible file paths).
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  CPPFLAGS=$(dpkg-buildflags --get CPPFLAGS)
  CFLAGS="$(dpkg-buildflags --get CFLAGS) $CPPFLAGS"
  CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $CPPFLAGS"
  LDFLAGS=$(dpkg-buildflags --get LDFLAGS)
  export CFLAGS CXXFLAGS LDFLAGS
  gui=OFF
  if pkg-config --exists Qt6Widgets 2>/dev/null || [[ -d /usr/lib/$(gcc -print-multiarch)/cmake/Qt6Widgets ]]; then
    gui=ON
  fi
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_TESTS=OFF \
    -DVANTREL_BENCH=OFF -DVANTREL_GUI="$gui" >/dev/null
fi
cmake --build "$build" -j "$(nproc)"

rm -f "$build"/vantrel-relay*.deb
(cd "$build" && cpack -G DEB >/dev/null)
for deb in "$build"/vantrel-relay*.deb; do
  cp "$deb" "$out/"
  echo "package.sh: $out/$(basename "$deb")"
done
