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
. "$root/bench/lib.sh"
bench_build "$build" av_sync_soak vellmore-recorder vellmore-test-window
exec "$build/bin/av_sync_soak" "$@"
