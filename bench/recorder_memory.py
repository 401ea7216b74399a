#!/usr/bin/env python3
"""Where the recorder's memory goes over a recording: the resident set split by mapping.

Starts a private Xvfb of the given size with the moving picture of recorder_bench.py on it,
runs the recorder with --hold, sends "go" after --hold-seconds, records, and samples
/proc/<pid>/smaps every 100 ms. Each sample splits the resident set into the capture pool's
System V segments (how many are resident, and their MB), large anonymous mappings (one per
big heap allocation: the writer's I420 pictures and x264's pictures; their count by size),
the rest of the anonymous memory and the mapped files. Prints the phase maxima (held, then
recording) and the largest sample, and VmHWM at the end. Python standard library only.
Usage: bench/recorder_memory.py --recorder BIN --painter PAINTER [--size 2160p] [--fps 30].
"""

import argparse
import collections
import os
import subprocess
import threading
import time

from recorder_bench import SIZES, LineReader, MovingPicture, Xvfb, parse_cores, peak_memory_kb, pinned

LARGE_KB = 2048  # an anonymous mapping this big is one allocation of its own (glibc mmaps it)


def sample(pid):
    """Resident kB by kind, and the resident size of each SYSV segment and large anonymous mapping."""
    parts = collections.Counter()
    segments, large = [], []
    name, size_kb = "", 0
    try:
        with open(f"/proc/{pid}/smaps") as smaps:
            for line in smaps:
                fields = line.split()
                if "-" in fields[0] and len(fields) >= 5 and not fields[0].endswith(":"):
                    low, high = (int(x, 16) for x in fields[0].split("-"))
                    size_kb, name = (high - low) // 1024, fields[5] if len(fields) > 5 else ""
                elif fields[0] == "Rss:":
                    rss = int(fields[1])
                    if name.startswith("/SYSV"):
                        parts["shm"] += rss
                        segments.append(rss)
                    elif name == "" or name.startswith("["):
                        parts["anon"] += rss
                        if size_kb >= LARGE_KB and rss > 0:
                            large.append(rss)
                    else:
                        parts["files"] += rss
    except OSError:
        return None
    parts["rss"] = parts["shm"] + parts["anon"] + parts["files"]
    return parts, segments, large


def describe(entry):
    parts, segments, large = entry
    mb = lambda kb: kb / 1024.0
    touched = [s for s in segments if s > 1024]
    sizes = collections.Counter(round(mb(kb)) for kb in large)
    return (f"rss {mb(parts['rss']):6.1f} MB: capture slots {len(touched)} of {len(segments)} resident "
            f"({mb(parts['shm']):.1f} MB), anonymous {mb(parts['anon']):.1f} MB (large mappings by MB: "
            f"{', '.join(f'{n}x{s}' for s, n in sorted(sizes.items(), reverse=True)) or 'none'}), "
            f"files {mb(parts['files']):.1f} MB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--painter", required=True)
    parser.add_argument("--size", default="2160p", choices=sorted(SIZES))
    parser.add_argument("--fps", type=int, default=30)
    parser.add_argument("--hold-seconds", type=float, default=2.0)
    parser.add_argument("--seconds", type=float, default=10.0, help="seconds recorded after go")
    parser.add_argument("--timeline", action="store_true", help="print every sample")
    parser.add_argument("--cores", type=parse_cores, default=parse_cores("0,1"))
    parser.add_argument("--picture-cores", type=parse_cores, default=parse_cores("2,3"))
    args = parser.parse_args()
    width, height = SIZES[args.size]
    xvfb = Xvfb(args.picture_cores, width, height)
    picture = MovingPicture(args.painter, xvfb.display, args.picture_cores, width, height, rate=max(30, args.fps))
    output = f"/tmp/recorder-memory-{os.getpid()}.mp4"
    try:
        time.sleep(1.0)
        proc = subprocess.Popen([args.recorder, "--output", output, "--fps", str(args.fps), "--hold",
                                 "--max-height", str(height)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, DISPLAY=xvfb.display),
                                preexec_fn=pinned(args.cores))
        reader = LineReader(proc.stdout)
        phase, peaks, stop, begun = ["start"], {}, threading.Event(), time.monotonic()

        def watch():
            while not stop.wait(0.1):
                entry = sample(proc.pid)
                if entry and args.timeline:
                    print(f"  {time.monotonic() - begun:6.2f} s {phase[0]:9s} {describe(entry)}", flush=True)
                if entry and entry[0]["rss"] > peaks.get(phase[0], ({"rss": 0},))[0]["rss"]:
                    peaks[phase[0]] = entry

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        reader.wait_for("held", 30)
        phase[0] = "held"
        time.sleep(args.hold_seconds)
        proc.stdin.write(b"go\n")
        proc.stdin.flush()
        reader.wait_for("started", 30)
        phase[0] = "recording"
        time.sleep(args.seconds)
        hwm = peak_memory_kb(proc.pid)
        phase[0] = "stopping"
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
        reader.wait_for("stopped", 60)
        stop.set()
        watcher.join(2)
        proc.wait()
    finally:
        picture.close()
        xvfb.close()
        if os.path.exists(output):
            os.unlink(output)
    print(f"{args.size}{args.fps}, load average {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    for name in ("held", "recording", "stopping"):
        if name in peaks:
            print(f"  largest sample while {name:9s}: {describe(peaks[name])}")
    print(f"  VmHWM while recording: {(hwm or 0) / 1024:.1f} MB")


if __name__ == "__main__":
    main()
