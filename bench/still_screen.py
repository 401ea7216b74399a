#!/usr/bin/env python3
"""What a still 1080p30 screen costs the recorder: CPU and bytes per minute, and the key frames
in the file; also in steady state (after a warm-up, once the writer codes skip frames), and
whether the file keeps its constant frame rate (a sample every interval, mediainfo's mode).

Starts a private 1920x1080 Xvfb, paints one frame of testsrc2 on the root window (a detailed
picture that then stays), records it for a fixed time with the recorder pinned to its cores,
and prints the figures. Python standard library only. Entry point: bench/still_screen.sh.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

from recorder_bench import WIDTH, HEIGHT, LineReader, Xvfb, pinned, parse_cores, cpu_seconds, wait_with_rusage


def paint_still(painter, display):
    frame = subprocess.run(
        ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate=1",
         "-frames:v", "1", "-pix_fmt", "bgra", "-f", "rawvideo", "-"],
        capture_output=True, check=True).stdout
    subprocess.run([painter, "0"], input=frame, env=dict(os.environ, DISPLAY=display),
                   stderr=subprocess.DEVNULL, check=True)


def key_frames(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=key_frame",
                          "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    flags = [line.strip(",") for line in out.splitlines() if line.strip(",")]
    return flags.count("1"), len(flags)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--painter", required=True)
    parser.add_argument("--duration", type=float, default=60.0, help="seconds recorded")
    parser.add_argument("--cores", default="0,1", help="cores the recorder runs on")
    parser.add_argument("--warm-up", type=float, default=10.0, help="seconds before the steady-state figures")
    args = parser.parse_args()
    cores = parse_cores(args.cores)
    xvfb = Xvfb(cores)
    try:
        paint_still(args.painter, xvfb.display)
        with tempfile.TemporaryDirectory(prefix="vellmore-still-") as folder:
            output = os.path.join(folder, "still.mp4")
            recorder = subprocess.Popen(
                [args.recorder, "--output", output], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL, env=dict(os.environ, DISPLAY=xvfb.display), preexec_fn=pinned(cores))
            lines = LineReader(recorder.stdout)
            lines.wait_for("started", 30)
            time.sleep(args.warm_up)
            steady_cpu, steady_size = cpu_seconds(recorder.pid), os.path.getsize(output)
            time.sleep(args.duration - args.warm_up)
            steady_cpu = cpu_seconds(recorder.pid) - steady_cpu
            steady_size = os.path.getsize(output) - steady_size
            recorder.stdin.write(b"stop\n")
            recorder.stdin.flush()
            lines.wait_for("stopped", 60)
            usage = wait_with_rusage(recorder)
            size = os.path.getsize(output)
            keys, frames = key_frames(output)
            mode = subprocess.run(["mediainfo", "--Inform=Video;%FrameRate_Mode% %FrameRate%", output],
                                  capture_output=True, text=True).stdout.strip()
    finally:
        xvfb.close()
    cpu = usage.ru_utime + usage.ru_stime
    per_minute = 60.0 / args.duration
    print(f"still {WIDTH}x{HEIGHT} screen, {args.duration:.0f} s recorded on cores {args.cores}")
    print(f"  file: {size} bytes, {size * per_minute / 1e6:.3f} MB per minute")
    print(f"  CPU: {cpu:.2f} s, {cpu * per_minute:.2f} s per minute ({100 * cpu / args.duration:.1f}% of a core)")
    print(f"  frames: {frames} in the file ({frames / args.duration:.2f} per second recorded), {keys} key frames;"
          f" mediainfo: {mode}")
    steady = args.duration - args.warm_up
    print(f"  steady state ({steady:.0f} s from {args.warm_up:.0f} s on): {steady_size * 60.0 / steady / 1e3:.1f} kB per minute,"
          f" {100 * steady_cpu / steady:.2f}% of a core")
    return 0


if __name__ == "__main__":
    sys.exit(main())
