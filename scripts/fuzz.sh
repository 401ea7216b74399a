#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the `fuzz` preset) and runs each for a fixed time.
#   scripts/fuzz.sh [seconds]     seconds per target, default 60
# Seeds come from apps/desktop/native/screen-recorder/Fuzz/corpus/<target>/ (read only); what
# a run learns goes to <build>/corpus/<target>/, crashes to <build>/artifacts/<target>/.
# A crash stops the script with status 1; turn its input into a case in
# Tests/reliability/regressions_test.cpp. VELLMORE_FUZZ_BUILD_DIR picks another build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
build="${VELLMORE_FUZZ_BUILD_DIR:-build-fuzz}"
seeds="apps/desktop/native/screen-recorder/Fuzz/corpus"
targets=(fuzz_arguments fuzz_crop fuzz_control_lines fuzz_event_json)

if [[ "$build" == "build-fuzz" ]]; then
  cmake --preset fuzz -DVELLMORE_BUILD_TESTS=OFF >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELLMORE_FUZZ=ON -DVELLMORE_BUILD_TESTS=OFF \
    -DVELLMORE_BUILD_WEB_AUTH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi
cmake --build "$build" --target vellmore_fuzzers -j 4

failed=()
for target in "${targets[@]}"; do
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  echo "== $target for ${seconds}s"
  if ! "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$target/" "$build/corpus/$target" "$seeds/$target" \
      2>"$build/artifacts/$target/log.txt"; then
    failed+=("$target")
    tail -n 40 "$build/artifacts/$target/log.txt"
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)|cov:' "$build/artifacts/$target/log.txt" | tail -n 3
  fi
done

if ((${#failed[@]})); then
  echo "crashes in: ${failed[*]} (inputs under $build/artifacts/)"
  exit 1
fi
echo "no crash in ${#targets[@]} targets"
