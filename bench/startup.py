#!/usr/bin/env python3
"""Start-up cost of vellmore-recorder: what a host waits for before anything happens.

Prints medians (and the fastest run) of
  --help       wall time of `vellmore-recorder --help` (nothing but loading and the usage text)
  --list       wall time of the display listing on a private Xvfb
  ready        process start to the "ready" line of a recording on a private 1920x1080 Xvfb
and where the time goes: the shared libraries the program loads (direct and in all), and the
wall time of an empty C program linked to each group of the recorder's libraries (FFmpeg's
four, the X11/PulseAudio/libyuv rest), which is what loading that group costs every run.
Python standard library only. Entry point: bench/startup.sh; --baseline runs a second
recorder binary (an older build) beside the first.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recorder_bench as rb  # noqa: E402  (the private X server)

LIBRARY_GROUPS = {
    "none (empty program)": [],
    "FFmpeg (avformat avcodec avutil swresample)": ["-lavformat", "-lavcodec", "-lavutil", "-lswresample"],
    "X11, PulseAudio, libyuv, libstdc++": [
        "-lxcb", "-lxcb-shm", "-lxcb-randr", "-lxcb-composite", "-lxcb-render", "-lxcb-xfixes", "-lxcb-damage",
        "-lxcb-xinput", "-lxcb-res", "-lxcb-render-util", "-lpulse", "-lyuv", "-lstdc++"],
}


def wall_ms(argv, runs, env=None):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env, check=False)
        times.append((time.perf_counter() - start) * 1000)
    return times


def ready_ms(recorder, display, runs):
    """Process start to the "ready" line; each run is then stopped with `stop`."""
    env = dict(os.environ, DISPLAY=display)
    env.pop("PULSE_SERVER", None)
    times = []
    with tempfile.TemporaryDirectory(prefix="vellmore-startup-") as work:
        for i in range(runs):
            start = time.perf_counter()
            proc = subprocess.Popen([recorder, "--output", os.path.join(work, f"{i}.mp4")], env=env,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            line = proc.stdout.readline()
            elapsed = (time.perf_counter() - start) * 1000
            proc.stdin.write(b"stop\n")
            proc.stdin.close()
            proc.stdout.read()
            proc.wait(timeout=30)
            if b'"ready"' not in line:
                raise RuntimeError(f"first line was not ready: {line!r}")
            times.append(elapsed)
    return times


def libraries(program):
    direct = subprocess.run(["readelf", "-d", program], capture_output=True, text=True).stdout.count("(NEEDED)")
    total = len([l for l in subprocess.run(["ldd", program], capture_output=True, text=True).stdout.splitlines()
                 if "=>" in l or l.strip().startswith("/")])
    return direct, total


def group_costs(runs):
    compiler = shutil.which("cc") or shutil.which("gcc")
    results = []
    with tempfile.TemporaryDirectory(prefix="vellmore-libcost-") as work:
        source = os.path.join(work, "empty.c")
        with open(source, "w") as f:
            f.write("int main(void) { return 0; }\n")
        for name, flags in LIBRARY_GROUPS.items():
            program = os.path.join(work, f"p{len(results)}")
            subprocess.run([compiler, "-O2", source, "-o", program, "-Wl,--no-as-needed", *flags], check=True)
            _, total = libraries(program)
            results.append((name, total, wall_ms([program], runs)))
    return results


def summary(times):
    return f"{statistics.median(times):7.1f} ms median, {min(times):6.1f} fastest"


def measure(label, recorder, runs):
    direct, total = libraries(recorder)
    print(f"{label}: {recorder}")
    print(f"  shared libraries: {direct} linked directly, {total} loaded in all")
    print(f"  --help  {summary(wall_ms([recorder, '--help'], runs))}  ({runs} runs)")
    xvfb = rb.Xvfb(os.sched_getaffinity(0))
    try:
        env = dict(os.environ, DISPLAY=xvfb.display)
        list_runs = max(runs // 2, 5)
        print(f"  --list  {summary(wall_ms([recorder, '--list'], list_runs, env))}  ({list_runs} runs)")
        ready_runs = max(runs // 4, 5)
        print(f"  ready   {summary(ready_ms(recorder, xvfb.display, ready_runs))}  ({ready_runs} runs, 1920x1080)")
    finally:
        xvfb.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--baseline", help="another recorder binary to measure the same way")
    parser.add_argument("--runs", type=int, default=40)
    args = parser.parse_args()

    print(f"load average {os.getloadavg()[0]:.1f}; wall times include fork and exec from Python")
    measure("recorder", args.recorder, args.runs)
    if args.baseline:
        measure("baseline", args.baseline, args.runs)
    print("loading cost of the recorder's libraries (empty C program linked to each group):")
    for name, total, times in group_costs(args.runs):
        print(f"  {name:46s} {total:4d} libraries  {summary(times)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
