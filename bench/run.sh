#!/bin/sh
# Side-by-side benchmark of vellmore-recorder, ffmpeg's X11 grabber and GStreamer's on private
# Xvfb servers, with x264 alone on the same frames as the floor.
# Builds the recorder (Release, in build-bench, shared with the other bench scripts) and
# the screen painter and the x264 floor, then runs recorder_bench.py. Usage: bench/run.sh [--save] [--duration S] [--repeats N] [--cores 0,1] ...
# (bench/recorder_bench.py --help lists every option). BUILD_DIR overrides the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
. "$root/bench/lib.sh"
bench_build "$build" vellmore-recorder vellmore-test-window vellmore_ffmpeg vellmore_platform
mkdir -p "$build/bench"
libs="$build/apps/desktop/native/screen-recorder"
g++ -std=c++20 -O2 -Wall -Wextra -I"$root/apps/desktop/native/screen-recorder/Sources/VellmoreRecorder" \
  "$root/bench/x264_floor.cpp" "$libs/libvellmore_ffmpeg.a" "$libs/libvellmore_platform.a" \
  $(pkg-config --libs libavformat libavcodec libavutil libswresample) -lyuv -pthread -o "$build/bench/x264_floor"
bench_painter "$build"
exec python3 "$root/bench/recorder_bench.py" --recorder "$build/bin/vellmore-recorder" \
  --painter "$build/bench/screen_painter" --test-window "$build/bin/vellmore-test-window" \
  --floor "$build/bench/x264_floor" "$@"
