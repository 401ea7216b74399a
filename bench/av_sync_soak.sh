#!/bin/sh
# Audio/video sync over a long recording with system audio: 10 minutes at 1080p30 on a
# private Xvfb and PulseAudio, a flash with a beep every 30 s, a 10 s pause every 2 min
# (each with a flash that must not reach the file). Prints every pair's sync error and
# exits 0 when all stay within 30 ms.
# Usage: bench/av_sync_soak.sh [BUILD_DIR] [av_sync_soak options: --minutes M --cue-every S
#        --pause-every S --pause-for S --screen WxHxD --keep FILE]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
[ $# -gt 0 ] && shift
# One configuration for every bench script, so they can share the folder.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELLMORE_BUILD_TESTS=ON \
  -DVELLMORE_BUILD_WEB_AUTH=OFF >/dev/null
cmake --build "$build" --target av_sync_soak vellmore-recorder vellmore-test-window >/dev/null
exec "$build/bin/av_sync_soak" "$@"
