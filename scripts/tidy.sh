#!/usr/bin/env bash
# clang-tidy over the project's own sources (the recorder's and the addon's, not the tests)
# with the checks of .clang-tidy, using the compile commands of a configured build.
#   scripts/tidy.sh [--build DIR] [REGEX]     DIR default build/ (the default preset, configured
#                                             if missing); REGEX picks files, e.g. platform/x11/
# Prints each finding and exits 1 when there is any; TIDY_JOBS sets the parallel runs (4).
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [[ "${1:-}" == "--build" ]]; then
  build="$2"
  shift 2
fi
filter="${1:-.}"

if [[ ! -f "$build/compile_commands.json" ]]; then
  [[ "$build" == build ]] || { echo "no compile_commands.json in $build" >&2; exit 2; }
  cmake --preset default >/dev/null
fi
# The Wayland protocol header is generated into the build folder; the files including it need it.
cmake --build "$build" --target vellmore_wayland >/dev/null

mapfile -t files < <(git ls-files 'apps/desktop/native/*.cpp' | grep -v -e '/Tests/' -e '/Fuzz/' | grep -E -- "$filter" || true)
if [[ ${#files[@]} -eq 0 ]]; then
  echo "no source matches $filter" >&2
  exit 2
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
printf '%s\n' "${files[@]}" | xargs -P "${TIDY_JOBS:-4}" -I{} \
  sh -c 'clang-tidy -p "$1" --quiet "$2" >"$3/$(echo "$2" | tr / _).txt" 2>/dev/null || true' sh "$build" {} "$out"
cat "$out"/*.txt >"$out/all"
# A header's finding is reported once per file including it.
findings="$(grep -E '^[^ ].*:[0-9]+:[0-9]+: (warning|error):' "$out/all" | sort -u || true)"
if [[ -n "$findings" ]]; then
  cat "$out/all"
  echo "clang-tidy: $(grep -c . <<<"$findings") finding(s) in ${#files[@]} files" >&2
  exit 1
fi
echo "clang-tidy: ${#files[@]} files, no finding"
