#!/usr/bin/env bash
# A short real recording with vellmore-recorder: installs what it needs, builds, makes sure an
# X display is there (a virtual one with a moving test picture when $DISPLAY is unset or
# unusable), then records about 5 s with --hold, go, pause, resume and stop, printing the
# recorder's event lines as they come, and ends with a one-line summary read back with ffprobe.
# Every process it starts is ended by its pid on the way out.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default

recorder="$PWD/build/bin/vellmore-recorder"
mkdir -p build/demo
output="$PWD/build/demo/demo.mp4"
workdir="$(mktemp -d)"
started_pids=()

cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$workdir"
}
trap cleanup EXIT

# The display: the caller's when it answers, else a private Xvfb on a free number.
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  echo "demo: recording the display $DISPLAY"
else
  mkfifo "$workdir/displayfd"
  Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -br -noreset 3>"$workdir/displayfd" >/dev/null 2>&1 &
  started_pids+=($!)
  read -r display_number <"$workdir/displayfd" || true
  [ -n "${display_number:-}" ] || { echo "demo: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$display_number"
  # Something that moves: FFmpeg's test picture, full screen.
  ffplay -loglevel quiet -f lavfi "testsrc2=size=1920x1080:rate=30" -fs -an -nostats </dev/null >/dev/null 2>&1 &
  started_pids+=($!)
  echo "demo: recording a virtual display $DISPLAY with a test picture"
fi

# The recorder with its stdin and stdout on two pipes, the way the host runs it.
mkfifo "$workdir/in" "$workdir/out"
"$recorder" --output "$output" --hold <"$workdir/in" >"$workdir/out" &
recorder_pid=$!
started_pids+=("$recorder_pid")
exec {recorder_in}>"$workdir/in"
exec {recorder_out}<"$workdir/out"

# Prints the recorder's lines until one of type $1 (or an error) has come.
await() {
  local line
  while IFS= read -r -t 40 line <&"$recorder_out"; do
    echo "  $line"
    case "$line" in
      *"\"type\":\"$1\""*) return 0 ;;
      *'"type":"error"'*) echo "demo: the recorder reported an error" >&2; exit 1 ;;
    esac
  done
  echo "demo: no \"$1\" line from the recorder" >&2
  exit 1
}

send() {
  echo "> $1"
  echo "$1" >&"$recorder_in"
}

await held
sleep 1
send go
await started
sleep 2
send pause
await paused
sleep 1
send resume
await resumed
sleep 3
send stop
await stopped
wait "$recorder_pid" && status=0 || status=$?
# Reaped: its pid is no longer ours to end.
remaining=()
for pid in "${started_pids[@]}"; do [ "$pid" = "$recorder_pid" ] || remaining+=("$pid"); done
started_pids=("${remaining[@]}")
echo "demo: the recorder exited with status $status"

summary="$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,profile,width,height \
  -show_entries format=duration -of default=noprint_wrappers=1 "$output")"
codec="$(sed -n 's/^codec_name=//p' <<<"$summary")"
profile="$(sed -n 's/^profile=//p' <<<"$summary")"
width="$(sed -n 's/^width=//p' <<<"$summary")"
height="$(sed -n 's/^height=//p' <<<"$summary")"
duration="$(sed -n 's/^duration=//p' <<<"$summary")"
printf 'demo: %s: %s (%s) %sx%s, %.2f s\n' "$output" "$codec" "$profile" "$width" "$height" "$duration"
exit "$status"
