#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs every test (C++ suites and
# the addon's node tests, all through CTest).
#   scripts/test.sh            the default build (build/)
#   scripts/test.sh asan|tsan  the same suites under AddressSanitizer+UBSan or ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"

bash scripts/install-deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j "$(nproc)"
# Tests start their own Xvfb and PulseAudio; they must not see the caller's.
unset DISPLAY PULSE_SERVER
ctest --preset "$preset" -j "${VELLMORE_TEST_JOBS:-8}" ${VELLMORE_CTEST_ARGS:-}
