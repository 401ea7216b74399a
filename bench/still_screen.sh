#!/bin/sh
# What a still 1080p30 screen costs the recorder (CPU, bytes per minute, key frames).
# Builds the recorder (Release, in build-bench, shared with the other bench scripts) and the
# screen painter, then runs still_screen.py. Usage: bench/still_screen.sh [--duration S] [--cores 0,1]
# BUILD_DIR overrides the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
. "$root/bench/lib.sh"
bench_build "$build" vellmore-recorder
bench_painter "$build"
cd "$root/bench"
exec python3 still_screen.py --recorder "$build/bin/vellmore-recorder" --painter "$build/bench/screen_painter" "$@"
