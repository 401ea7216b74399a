#!/bin/sh
# What startInBrowser itself costs: from the call to the default browser being started, and
# from the redirect request to the JavaScript callback (goal: 20 ms of ours each). Builds the
# addon with the default preset (BUILD_DIR overrides the build folder), then runs
# web_auth_browser.js. Usage: bench/web_auth_browser.sh [--runs N]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
if [ -z "${BUILD_DIR:-}" ]; then
  (cd "$root" && cmake --preset default >/dev/null && cmake --build --preset default --target quorvel-web-auth -j4 >/dev/null 2>&1)
else
  cmake --build "$build" --target quorvel-web-auth -j4 >/dev/null 2>&1
fi
exec node "$root/bench/web_auth_browser.js" --module "$build/lib/quorvel-web-auth.node" "$@"
