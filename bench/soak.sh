#!/usr/bin/env bash
# Soak: records a moving 1080p screen at 30 fps for a long stretch on a private Xvfb and
# prints the recorder's memory and the frame rate it kept.
#   bench/soak.sh [seconds] [recorder]     default 600 s and build/bin/vellmore-recorder
# SOAK_RECORDER_CORES (default 0,1) and SOAK_PICTURE_CORES (default 2,3) pin the two sides.
# Figures: VmRSS after the first minute and at its peak (the difference should stay under
# 10 MB), and the written frames per second of recording (30 wanted). Exit status 1 when
# either figure misses; the recording is left in the printed folder on a miss.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
recorder="$(realpath "${2:-build/bin/vellmore-recorder}")"
work="$(mktemp -d /tmp/vellmore-soak-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

exec {displayfd}<> <(:)
Xvfb -displayfd "$displayfd" -screen 0 1920x1080x24 -nolisten tcp -br -noreset >/dev/null 2>&1 &
pids+=($!)
read -r -t 20 -u "$displayfd" number
export DISPLAY=":$number"

# The moving screen: ffmpeg's test pattern at 60 frames a second put on the root window by
# the benchmark's painter (SDL players reach only about 10 fps at 1080p on Xvfb), pinned
# away from the recorder.
painter="$work/screen_painter"
g++ -std=c++20 -O2 bench/screen_painter.cpp -lxcb-shm -lxcb -o "$painter"
picture_cores="${SOAK_PICTURE_CORES:-2,3}"
recorder_cores="${SOAK_RECORDER_CORES:-0,1}"
taskset -c "$picture_cores" ffmpeg -loglevel quiet -re -f lavfi -i "testsrc2=size=1920x1080:rate=60" \
  -f rawvideo -pix_fmt bgra - </dev/null 2>/dev/null | taskset -c "$picture_cores" "$painter" 2>/dev/null &
pids+=($!)
sleep 1

mkfifo "$work/commands"
taskset -c "$recorder_cores" "$recorder" --output "$work/soak.mp4" --fps 30 <"$work/commands" >"$work/events.jsonl" 2>"$work/stderr.txt" &
recorder_pid=$!
pids+=("$recorder_pid")
exec {commands}>"$work/commands"

for _ in $(seq 200); do grep -q '"started"' "$work/events.jsonl" && break; sleep 0.1; done
grep -q '"started"' "$work/events.jsonl" || { echo "the recorder did not start"; cat "$work/events.jsonl"; exit 1; }

rss_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$recorder_pid/status"; }
# Pss (shared pages divided among the processes mapping them: the X server maps the pool too)
# and private memory (pages no other process maps), from smaps_rollup.
pss_kb() { awk '$1 == "Pss:" {print $2}' "/proc/$recorder_pid/smaps_rollup"; }
private_kb() { awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" {sum += $2} END {print sum + 0}' \
  "/proc/$recorder_pid/smaps_rollup"; }
# VmRSS splits into the heap (RssAnon, where a leak shows) and the capture pool's shared
# memory (RssShmem: slots count once a frame has passed through them, so it rises to the
# pool's size when a busy machine makes frames wait, and stays there).
first_minute_kb=""
peak_kb=0
first_anon_kb=0
peak_anon_kb=0
first_shmem_kb=0
peak_shmem_kb=0
first_pss_kb=0
peak_pss_kb=0
first_private_kb=0
peak_private_kb=0
start=$SECONDS
while ((SECONDS - start < seconds)); do
  sleep 1
  now_kb="$(rss_kb VmRSS)"
  anon_kb="$(rss_kb RssAnon)"
  shmem_kb="$(rss_kb RssShmem)"
  pss_now_kb="$(pss_kb)"
  private_now_kb="$(private_kb)"
  ((pss_now_kb > peak_pss_kb)) && peak_pss_kb=$pss_now_kb
  ((private_now_kb > peak_private_kb)) && peak_private_kb=$private_now_kb
  ((now_kb > peak_kb)) && peak_kb=$now_kb
  ((anon_kb > peak_anon_kb)) && peak_anon_kb=$anon_kb
  ((shmem_kb > peak_shmem_kb)) && peak_shmem_kb=$shmem_kb
  if [[ -z "$first_minute_kb" ]] && ((SECONDS - start >= 60 || SECONDS - start >= seconds)); then
    first_minute_kb=$now_kb
    peak_kb=$now_kb
    first_anon_kb=$anon_kb
    peak_anon_kb=$anon_kb
    first_shmem_kb=$shmem_kb
    peak_shmem_kb=$shmem_kb
    first_pss_kb=$pss_now_kb
    peak_pss_kb=$pss_now_kb
    first_private_kb=$private_now_kb
    peak_private_kb=$private_now_kb
  fi
done

echo stop >&"$commands"
wait "$recorder_pid" && status=0 || status=$?
stopped="$(grep '"stopped"' "$work/events.jsonl" || true)"
duration_ms="$(sed -n 's/.*"durationMs":\([0-9]*\).*/\1/p' <<<"$stopped")"
frames="$(ffprobe -v error -select_streams v:0 -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
  "$work/soak.mp4")"
fps="$(awk -v f="$frames" -v d="$duration_ms" 'BEGIN { printf "%.2f", (d > 0 ? f / (d / 1000) : 0) }')"
growth_kb=$((peak_kb - first_minute_kb))

echo "recording        ${seconds} s requested, durationMs ${duration_ms:-none}, exit status $status"
echo "VmRSS            after first minute ${first_minute_kb} KiB, peak after it ${peak_kb} KiB, growth ${growth_kb} KiB"
echo "  heap (RssAnon) after first minute ${first_anon_kb} KiB, peak after it ${peak_anon_kb} KiB, growth $((peak_anon_kb - first_anon_kb)) KiB"
echo "  pool (RssShmem) after first minute ${first_shmem_kb} KiB, peak after it ${peak_shmem_kb} KiB, growth $((peak_shmem_kb - first_shmem_kb)) KiB"
echo "Pss              after first minute ${first_pss_kb} KiB, peak after it ${peak_pss_kb} KiB"
echo "private          after first minute ${first_private_kb} KiB, peak after it ${peak_private_kb} KiB"
echo "frames           ${frames} written, ${fps} per second (30 wanted)"
echo "stderr           $(wc -c <"$work/stderr.txt") bytes"

ok=1
((growth_kb < 10240)) || ok=0
awk -v f="$fps" 'BEGIN { exit !(f >= 28.5) }' || ok=0
[[ "$status" == 0 && -n "$duration_ms" ]] || ok=0
if ((ok)); then
  rm -rf "$work"
  echo "soak passed"
else
  echo "soak missed a figure; files in $work"
  exit 1
fi
