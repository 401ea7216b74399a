#!/bin/sh
# Start-up cost of the recorder (--help, --list, process start to "ready") and what loading its
# libraries costs. Builds the recorder (Release, in build-bench, shared with the other bench
# scripts), then runs startup.py. Usage: bench/startup.sh [--runs N] [--baseline <older recorder>]
# BUILD_DIR overrides the build folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
. "$root/bench/lib.sh"
bench_build "$build" vellmore-recorder
exec python3 "$root/bench/startup.py" --recorder "$build/bin/vellmore-recorder" "$@"
