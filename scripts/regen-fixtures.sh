#!/bin/sh
# Regenerates the stream fixtures in tests/fixtures/streams and the records a configured raw
# client is expected to receive for each of them. Run it when the generator or the relay's
# behaviour changes on purpose, then review the difference (git diff --stat, git diff) before
# committing it.
#
#   scripts/regen-fixtures.sh [BUILD_DIR]     (default: build)
#
# Each stream starts with a lead-in of noise bytes that holds no sync byte: the virtual
# headset replays a file from the moment it starts, and the relay only opens the device once
# a client has arrived, so the bytes it misses must be bytes that decode to nothing.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-"$root/build"}
decode="$build/bin/vantrel-decode"
out="$root/tests/fixtures/streams"
if [ ! -x "$decode" ]; then
    echo "regen-fixtures: $decode not found; build the project first (cmake --build $build)" >&2
    exit 1
fi
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Bytes 1..255 in a fixed order, never 0xAA (the sync byte): the decoder hunts through them.
noise() {
    LC_ALL=C awk -v n="$1" -v s="$2" 'BEGIN {
        for (i = 0; i < n; i++) {
            b = (i * 37 + s) % 256
            if (b == 170) b = 85
            if (b == 0) b = 1
            printf "%c", b
        }
    }'
}

# gen NAME SECONDS [generator options]: a stretch of generated stream.
gen() {
    name=$1
    seconds=$2
    shift 2
    "$decode" --generate "$seconds" "$@" -o "$work/$name"
}

leadin() {
    # Two seconds at the line rate (5760 bytes a second).
    noise 11520 11
}

# clean-blinks: a plain headset with a blink every 1.5 s.
gen a 4 --seed 11 --blink-interval 1.2
{ leadin; cat "$work/a"; } >"$out/clean-blinks.bin"

# noise-between-packets: 1 to 8 stray bytes before a third of the packets.
gen a 3 --seed 12 --noise-rate 0.3 --blink-interval 1.5
{ leadin; cat "$work/a"; } >"$out/noise-between-packets.bin"

# bad-checksums: one packet in ten has a wrong checksum and must be dropped whole.
gen a 3 --seed 13 --bad-checksum-rate 0.1 --blink-interval 1.5
{ leadin; cat "$work/a"; } >"$out/bad-checksums.bin"

# cut-mid-packet: a packet cut after 5 of its 8 bytes with the stream going on behind it, and
# a stream that ends 3 bytes into a packet.
gen a 1.5 --seed 14 --blink-interval 0
gen b 1.5 --seed 15 --blink-interval 1
gen c 1 --seed 16 --blink-interval 0
{
    leadin
    head -c $((8 * 300 + 5)) "$work/a"
    cat "$work/b"
    head -c $((8 * 400 + 3)) "$work/c"
} >"$out/cut-mid-packet.bin"

# quality-200-stretch: good contact, four seconds off the head, good contact again.
gen a 1 --seed 17 --blink-interval 0
gen b 4 --seed 18 --quality 200 --blink-interval 1
gen c 1.5 --seed 19 --blink-interval 0.7
{ leadin; cat "$work/a" "$work/b" "$work/c"; } >"$out/quality-200-stretch.bin"

# mixed: noise, bad checksums and frequent blinks together.
gen a 3 --seed 20 --noise-rate 0.2 --bad-checksum-rate 0.05 --blink-interval 1.2
noise 37 200 >"$work/n"
{ leadin; cat "$work/a" "$work/n"; } >"$out/mixed.bin"

# The expectation: the no-contact record the relay writes when it opens the headset for a
# waiting client, every record of the stream in decoding order, then the link-lost record
# once the replayed headset falls silent at the end. One record text per line, without the
# line ends the relay frames them with.
no_contact='{"veskor":{"attention":0,"meditation":0},"eegPower":{"delta":0,"theta":0,"lowAlpha":0,"highAlpha":0,"lowBeta":0,"highBeta":0,"lowGamma":0,"highGamma":0},"poorSignalLevel":200}'
link_lost='{"poorSignalLevel":-1}'
for stream in "$out"/*.bin; do
    expected="${stream%.bin}.expected"
    {
        printf '%s\n' "$no_contact"
        "$decode" "$stream" 2>/dev/null
        printf '%s\n' "$link_lost"
    } >"$expected"
    echo "regen-fixtures: $(basename "$stream"): $(wc -c <"$stream") bytes," \
        "$(wc -l <"$expected") records expected"
done
