#!/usr/bin/env bash
# Renders the icons' PNGs from their SVG sources (needs rsvg-convert, Debian's librsvg2-bin).
# The PNGs are committed, so building never needs this; run it after changing an SVG.
set -euo pipefail
cd "$(dirname "$0")/../resources/icons"

sizes=(16 22 24 32 48 256)
for svg in status_idle hourglass status_connected exclamation_red; do
  for size in "${sizes[@]}"; do
    mkdir -p "sizes/${size}x${size}"
    rsvg-convert -w "$size" -h "$size" "$svg.svg" -o "sizes/${size}x${size}/$svg.png"
  done
  # The status item's own size in most panels, under the name the program asks for.
  cp "sizes/22x22/$svg.png" "$svg.png"
done

app=hicolor/scalable/apps/vantrel-relay.svg
for size in "${sizes[@]}"; do
  mkdir -p "hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" "$app" -o "hicolor/${size}x${size}/apps/vantrel-relay.png"
done
# The notification icon.
rsvg-convert -w 64 -h 64 "$app" -o icon.png
echo "render-icons: done"
