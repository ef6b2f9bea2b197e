#!/usr/bin/env bash
# Builds the tools and decodes a generated headset stream.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
exec build/bin/vantrel-decode "$@"
