#!/usr/bin/env bash
# Times one capture request of the capture helper (1920 x 1080 and 3840 x 2160 monitors, request
# to the last byte of the frame) beside ffmpeg's x11grab writing one PNG of the same monitor.
#   bench/capture_bench.sh [build folder]      (default: build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${1:-${PARVEL_BUILD_DIR:-$root/build}}"
bench="$build/bench/capture_bench"
if [ ! -x "$bench" ]; then
    echo "capture_bench is not built; run: PARVEL_BUILD_DIR=$build bash tools/dev build" >&2
    exit 1
fi
if command -v ffmpeg >/dev/null 2>&1; then
    "$bench" --benchmark_min_time=2
else
    echo "ffmpeg is not installed: timing the capture helper only, skipping ffmpeg x11grab."
    "$bench" --benchmark_min_time=2 --benchmark_filter=capture_request
fi
