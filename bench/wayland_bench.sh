#!/bin/sh
# The recorder on a private headless GNOME Wayland session (bench/wayland_bench.py): frames
# kept and CPU per recorded second for a moving and a still 1080p30 screen. Builds the
# recorder (Release, in build-bench, shared with the other bench scripts); a GStreamer peer
# (pipewiresrc + x264enc, gstreamer1.0-pipewire and -plugins-ugly) records the same grant.
# Usage: bench/wayland_bench.sh [--duration S] [--repeats N] [--cores 0,1] [--picture-cores 2,3] [--no-peer]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
. "$root/bench/lib.sh"
bench_build "$build" vellmore-recorder
exec python3 "$root/bench/wayland_bench.py" --recorder "$build/bin/vellmore-recorder" "$@"
