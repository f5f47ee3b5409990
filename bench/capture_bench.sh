#!/usr/bin/env bash
# The capture helper beside ffmpeg's x11grab doing the same work on a private 1920 x 1080 Xvfb:
# per frame in a long session and the first frame, with the ratios helper / ffmpeg.
#   bench/capture_bench.sh [build folder] [rounds]      (default: build, 10 rounds)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${1:-${PARVEL_BUILD_DIR:-$root/build}}"
bench="$build/bench/capture_bench"
if [ ! -x "$bench" ]; then
    echo "capture_bench is not built; run: PARVEL_BUILD_DIR=$build bash tools/dev build" >&2
    exit 1
fi
# The benchmark says so itself and stops when ffmpeg (Debian package ffmpeg) is missing.
exec "$bench" "${2:-10}"
