#!/usr/bin/env bash
# Makes what a host installs, from a release build: the recorder's Debian package and the
# addon's npm package, both in one folder.
#   scripts/package.sh [out-dir]      default: build/packages
# Uses the default preset's build folder (build/), building it first.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$(realpath -m "${1:-build/packages}")"
mkdir -p "$out"

cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target vellmore-recorder quorvel-web-auth

cpack --config build/CPackConfig.cmake -B "$out" >/dev/null
rm -rf "$out/_CPack_Packages"

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
cmake --install build --component web-auth --prefix "$stage" --strip >/dev/null
npm pack --pack-destination "$out" "$stage/lib/node_modules/quorvel-web-auth" >/dev/null 2>&1

ls -1 "$out"/*.deb "$out"/*.tgz
