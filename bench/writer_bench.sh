#!/bin/sh
# Encode speed of the MP4 writer on two pinned cores, at 1080p30 and 1080p60: frames per
# second when fed as fast as it takes them, and the share kept when fed in real time.
# Usage: bench/writer_bench.sh [BUILD_DIR] [extra writer_bench arguments: PRESET PARAMS THREADS]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
[ $# -gt 0 ] && shift
. "$root/bench/lib.sh"
bench_build "$build" vellmore_ffmpeg vellmore_platform
libs="$build/apps/desktop/native/screen-recorder"
sources="$root/apps/desktop/native/screen-recorder/Sources/VellmoreRecorder"
g++ -std=c++20 -O2 -I"$sources" "$root/bench/writer_bench.cpp" "$libs/libvellmore_ffmpeg.a" "$libs/libvellmore_platform.a" \
  $(pkg-config --libs libavformat libavcodec libavutil libswresample) -lyuv -pthread -o "$build/writer_bench"
cores=${BENCH_CORES:-0,1}
for fps in 30 60; do
  taskset -c "$cores" "$build/writer_bench" 1920 1080 "$fps" 10 max "$@"
  taskset -c "$cores" "$build/writer_bench" 1920 1080 "$fps" 10 realtime "$@"
done
