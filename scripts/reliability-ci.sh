#!/bin/sh
# CI stage: a two-minute soak of the virtual headset, the relay and 50 clients (10 raw) with
# the headset unplugged or switched off every 20 s. Fails when a sample is lost while the
# headset is connected, the relay's memory grows by 1 MiB or more (counted from the return of
# the first fault, which starts what the relay keeps for its life), or it closes a client.
#
#   scripts/reliability-ci.sh [BUILD_DIR]     (default: build)
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
if [ ! -x "$build/bin/vantrel-soak" ]; then
    cmake -S "$root" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target vantrel-soak vantrel-relay vantrel-sim
fi
exec "$build/bin/vantrel-soak" soak --duration 120 --clients 50 --raw-clients 10 \
    --fault-every 20 --fault-length 2
