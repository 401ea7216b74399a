#!/bin/sh
# How long start() of the sign-in sheet holds the JavaScript thread, and how long the work that
# follows it right after (the window, the view, the first load) holds the event loop. Builds the
# sheet module of the default build (BUILD_DIR overrides it), starts a private Xvfb and runs
# sign_in_start.js against a local server. Usage: bench/sign_in_start.sh [--calls N]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
[ -f "$build/build.ninja" ] || cmake --preset default >/dev/null
cmake --build "$build" --target quorvel-web-auth -j4 >/dev/null 2>&1
home=$(mktemp -d)
exec 3>"$home/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb; rm -rf "$home"' EXIT INT TERM
while [ ! -s "$home/display" ]; do sleep 0.1; done
DISPLAY=:$(cat "$home/display") HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache \
  QUORVEL_WEB_AUTH_ADDON=$build/lib/quorvel-web-auth.node node "$root/bench/sign_in_start.js" "$@"
