#!/bin/sh
# What a still 1080p30 screen costs the recorder (CPU, bytes per minute, key frames).
# Builds the recorder (Release, in build-bench, shared with the other bench scripts) and the
# screen painter, then runs still_screen.py. Usage: bench/still_screen.sh [--duration S] [--cores 0,1]
# BUILD_DIR overrides the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLMORE_BUILD_TESTS=ON \
  -DVELLMORE_BUILD_WEB_AUTH=OFF >/dev/null
cmake --build "$build" --target vellmore-recorder -j4 >/dev/null
mkdir -p "$build/bench"
g++ -std=c++20 -O2 -Wall -Wextra -Wconversion -Wsign-conversion -Wold-style-cast -Wshadow \
  "$root/bench/screen_painter.cpp" -lxcb-shm -lxcb -o "$build/bench/screen_painter"
cd "$root/bench"
exec python3 still_screen.py --recorder "$build/bin/vellmore-recorder" --painter "$build/bench/screen_painter" "$@"
