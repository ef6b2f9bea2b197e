#!/bin/sh
# Runs the measured rows of the fault matrix with the full counts (the test suite runs the
# same rows with small counts) and prints each row's figures. Takes about 20 minutes.
#
#   scripts/fault-matrix.sh [BUILD_DIR] [ROW...]     (default build dir: build; rows: all)
#
# Rows: unplug silence cycles stalled hostile. Exit status 1 when a row fails its target.
set -u

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
[ $# -gt 0 ] && shift
soak="$build/bin/vantrel-soak"
if [ ! -x "$soak" ]; then
    echo "fault-matrix: $soak not found; build the project first (cmake --build $build)" >&2
    exit 1
fi
rows=${*:-"unplug silence cycles stalled hostile"}

status=0
run() {
    title=$1
    shift
    echo "== $title"
    echo "   vantrel-soak $*"
    start=$(date +%s)
    if ! "$soak" "$@" | sed 's/^/   /'; then
        status=1
    fi
    echo "   ($(($(date +%s) - start)) s)"
}

for row in $rows; do
    case $row in
    unplug) run "headset unplugged and replugged 100 times, two clients waiting" unplug --count 100 ;;
    silence) run "headset switched off and on 100 times, two clients waiting" silence --count 100 ;;
    cycles) run "1000 connect-configure-disconnect cycles, 10 rounds" cycles --rounds 10 --count 1000 ;;
    stalled) run "100 clients that never read beside 10 readers, 60 s" stalled --count 100 --duration 60 ;;
    hostile) run "hostile clients and 1000 simultaneous connects" hostile --count 1000 ;;
    *)
        echo "fault-matrix: unknown row $row" >&2
        status=2
        ;;
    esac
done
exit $status
