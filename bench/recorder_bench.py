#!/usr/bin/env python3
"""Side-by-side benchmark of vellmore-recorder and ffmpeg's X11 grabber (x11grab + libx264).

Starts a private 1920x1080 Xvfb and a moving full-screen picture (testsrc2 at 60 fps, put
on the root window by screen_painter), pins each recorder to its own cores, records for a
fixed time, and prints medians over the repeats: frames in the file per second of
recording, CPU seconds per recorded second, peak memory, and the recorder's event
latencies. Python standard library only. Entry point: bench/run.sh.
"""

import argparse
import datetime
import json
import os
import platform
import queue
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

WIDTH, HEIGHT = 1920, 1080


def parse_cores(text):
    cores = set()
    for piece in text.split(","):
        if "-" in piece:
            low, high = piece.split("-")
            cores.update(range(int(low), int(high) + 1))
        elif piece:
            cores.add(int(piece))
    return cores


def pinned(cores):
    return lambda: os.sched_setaffinity(0, cores)


def bit_rate(width, height, fps):
    raw = int(float(width) * float(height)) * fps
    return min(max(raw // 10, 2_000_000), 40_000_000)


def kill_and_reap(proc):
    if proc.poll() is None:
        proc.kill()
    proc.wait()


class Xvfb:
    """A private X server; its display number comes back through -displayfd."""

    def __init__(self, cores):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{WIDTH}x{HEIGHT}x24",
             "-nolisten", "tcp", "-br", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=pinned(cores))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            kill_and_reap(self.proc)
            raise RuntimeError("Xvfb did not report a display")
        self.display = ":" + number

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            kill_and_reap(self.proc)


class MovingPicture:
    """testsrc2 generated in real time by ffmpeg, piped as BGRA into screen_painter."""

    def __init__(self, painter, display, cores, rate=60):
        env = dict(os.environ, DISPLAY=display)
        self.generator = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
             "-i", f"testsrc2=size={WIDTH}x{HEIGHT}:rate={rate}",
             "-pix_fmt", "bgra", "-f", "rawvideo", "-"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=pinned(cores))
        self.painter = subprocess.Popen(
            [painter], stdin=self.generator.stdout, stderr=subprocess.PIPE, env=env,
            preexec_fn=pinned(cores))
        self.generator.stdout.close()

    def close(self):
        """Ends the picture; returns the painted frames per second."""
        self.generator.terminate()
        self.generator.wait()
        _, err = self.painter.communicate(timeout=10)
        match = re.search(rb"painted (\d+) frames in ([\d.]+) s", err)
        if not match or float(match.group(2)) <= 0:
            return None
        return int(match.group(1)) / float(match.group(2))


class HostWindows:
    """Two windows of the host application (WM_CLASS vellmore.desktop) over the picture: the
    recorder leaves them out, so it captures through its composed-display path."""

    def __init__(self, client, display):
        env = dict(os.environ, DISPLAY=display)
        self.clients = []
        for x, y in ((200, 150), (900, 500)):
            proc = subprocess.Popen(
                [client, "--class", "vellmore.desktop", "--x", str(x), "--y", str(y), "--width", "640",
                 "--height", "400", "--title", "host window"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
            self.clients.append(proc)
            if not proc.stdout.readline().startswith(b"window "):
                self.close()
                raise RuntimeError("the host window did not come up")

    def close(self):
        for proc in self.clients:
            kill_and_reap(proc)


class LineReader:
    """Reads a child's stdout on its own thread, stamping each line on arrival."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.thread = threading.Thread(target=self._run, args=(stream,), daemon=True)
        self.thread.start()

    def _run(self, stream):
        for line in stream:
            self.lines.put((time.monotonic(), line))
        self.lines.put((time.monotonic(), None))

    def wait_for(self, event_type, timeout):
        """(arrival time, event) of the next event of that type; raises on end or time-out."""
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"no {event_type!r} event within {timeout} s")
            try:
                stamp, line = self.lines.get(timeout=remaining)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"recorder ended before {event_type!r}")
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("type") == event_type:
                return stamp, event
            if event.get("type") == "error":
                raise RuntimeError(f"recorder error: {event}")


class CoreLoad:
    """Busy time of some cores between construction and `foreign`, from /proc/stat."""

    def __init__(self, cores):
        self.cores = cores
        self.begin_time, self.begin_busy = time.monotonic(), self._busy()

    def _busy(self):
        ticks = 0
        with open("/proc/stat") as stat:
            for line in stat:
                name, *values = line.split()
                if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in self.cores:
                    numbers = [int(v) for v in values]
                    ticks += sum(numbers[:8]) - numbers[3] - numbers[4]  # all but idle and iowait
        return ticks / os.sysconf("SC_CLK_TCK")

    def foreign(self, own_cpu_seconds):
        """Cores' worth of CPU used on those cores by other processes (1.0 = one core)."""
        wall = time.monotonic() - self.begin_time
        return max(0.0, (self._busy() - self.begin_busy - own_cpu_seconds) / wall) if wall > 0 else 0.0


def peak_memory_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def cpu_seconds(pid):
    """User + system CPU seconds of a running process so far (/proc/<pid>/stat)."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wait_with_rusage(proc):
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return usage


def probe(path):
    """Frames, duration (s) and profile of the file's video stream."""
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
         "-show_entries", "stream=nb_read_frames,duration,profile,codec_name", "-of", "json", path],
        capture_output=True, text=True, check=True).stdout
    stream = json.loads(out)["streams"][0]
    return {"frames": int(stream.get("nb_read_frames", 0)),
            "duration": float(stream.get("duration", 0) or 0),
            "profile": stream.get("profile", "?")}


def distinct_frames(path):
    """Frames that differ visibly from the one kept before (mpdecimate). A hash of the
    decoded pictures would count a re-encoded duplicate as new: x264 refines a repeated
    picture a little with every copy."""
    out = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0",
                          "-vf", "mpdecimate", "-fps_mode", "passthrough", "-f", "framemd5", "-"],
                         capture_output=True, text=True, check=True).stdout
    return sum(1 for line in out.splitlines() if line and not line.startswith("#"))


def file_figures(path, fps, usage, seconds_hint=None):
    info = probe(path)
    # The written span: the file's own duration (for variable frame rate files, last
    # timestamp plus one frame); the wall-clock span when the file has none.
    seconds = info["duration"] or seconds_hint or 1.0
    cpu = usage.ru_utime + usage.ru_stime
    distinct = distinct_frames(path)
    return {
        "profile": info["profile"],
        "frames": info["frames"],
        "seconds": seconds,
        "framesPerSec": info["frames"] / seconds,
        "distinctPerSec": distinct / seconds,
        "keptPct": 100.0 * info["frames"] / (fps * seconds),
        "distinctPct": 100.0 * distinct / (fps * seconds),
        "cpuPerSec": cpu / seconds,
        "maxRssMb": usage.ru_maxrss / 1024.0,
    }


def run_ours(args, display, fps, seconds, workdir):
    path = os.path.join(workdir, f"ours-{fps}-{time.monotonic_ns()}.mp4")
    env = dict(os.environ, DISPLAY=display)
    load = CoreLoad(args.cores)
    begin = time.monotonic()
    proc = subprocess.Popen([args.recorder, "--output", path, "--fps", str(fps), "--hold"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, preexec_fn=pinned(args.cores))
    reader = LineReader(proc.stdout)
    try:
        ready_at, _ = reader.wait_for("ready", 30)
        reader.wait_for("held", 30)
        go_at = time.monotonic()
        proc.stdin.write(b"go\n")
        proc.stdin.flush()
        started_at, _ = reader.wait_for("started", 30)
        # Steady state: CPU from one second in until the stop, without start-up costs.
        settle = min(1.0, seconds / 4)
        time.sleep(settle)
        steady_from, steady_begin = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds - settle)
        steady_cpu = (cpu_seconds(proc.pid) - steady_from) / (time.monotonic() - steady_begin)
        hwm_kb = peak_memory_kb(proc.pid)
        stop_at = time.monotonic()
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
        stopped_at, stopped = reader.wait_for("stopped", 60)
    except BaseException:
        kill_and_reap(proc)
        raise
    usage = wait_with_rusage(proc)
    foreign = load.foreign(usage.ru_utime + usage.ru_stime)
    figures = file_figures(path, fps, usage, seconds)
    figures.update({
        "foreign": foreign,
        "steadyCpuPerSec": steady_cpu,
        "readyMs": 1000 * (ready_at - begin),
        "startedMs": 1000 * (started_at - go_at),
        "stoppedMs": 1000 * (stopped_at - stop_at),
        "hwmMb": (hwm_kb or 0) / 1024.0,
        "durationMs": stopped.get("durationMs"),
        "exit": proc.returncode,
    })
    os.unlink(path)
    return figures


def ffmpeg_command(display, fps, preset, path, progress):
    command = ["ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", progress,
               "-f", "x11grab", "-framerate", str(fps), "-video_size", f"{WIDTH}x{HEIGHT}",
               "-draw_mouse", "0", "-i", display,
               "-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p",
               "-b:v", str(bit_rate(WIDTH, HEIGHT, fps)), "-g", str(fps * 2)]
    if preset == "ultrafast-high":
        command += ["-preset", "ultrafast", "-x264-params", "cabac=1:8x8dct=1"]
    else:
        command += ["-preset", preset]
    return command + [path]


def last_progress(progress):
    values = {}
    try:
        with open(progress) as text:
            for line in text:
                key, _, value = line.strip().partition("=")
                values[key] = value
    except OSError:
        pass
    return values


def run_ffmpeg(args, display, fps, seconds, workdir, preset):
    path = os.path.join(workdir, f"ffmpeg-{fps}-{time.monotonic_ns()}.mp4")
    progress = path + ".progress"
    load = CoreLoad(args.cores)
    begin = time.monotonic()
    proc = subprocess.Popen(ffmpeg_command(display, fps, preset, path, progress),
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            preexec_fn=pinned(args.cores))
    time.sleep(seconds)
    hwm_kb = peak_memory_kb(proc.pid)
    stop_at = time.monotonic()
    try:
        proc.stdin.write(b"q")
        proc.stdin.flush()
    except BrokenPipeError:
        pass
    # Drain stderr on a thread so a chatty ffmpeg cannot block; wait4 below reaps it.
    errors = []
    drain = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
    drain.start()
    timer = threading.Timer(20, lambda: proc.send_signal(signal.SIGINT))
    timer.start()
    usage = wait_with_rusage(proc)
    timer.cancel()
    foreign = load.foreign(usage.ru_utime + usage.ru_stime)
    drain.join(5)
    ended_at = time.monotonic()
    if proc.returncode != 0:
        raise RuntimeError(f"ffmpeg failed ({proc.returncode}): {errors[0][-400:] if errors else ''}")
    figures = file_figures(path, fps, usage, stop_at - begin)
    stats = last_progress(progress)
    dup = int(stats.get("dup_frames", 0) or 0)
    figures.update({
        "foreign": foreign,
        "dup": dup,
        "drop": int(stats.get("drop_frames", 0) or 0),
        "uniquePerSec": (figures["frames"] - dup) / figures["seconds"],
        "uniquePct": 100.0 * (figures["frames"] - dup) / (fps * figures["seconds"]),
        "hwmMb": (hwm_kb or 0) / 1024.0,
        "stoppedMs": 1000 * (ended_at - stop_at),
    })
    os.unlink(path)
    os.unlink(progress)
    return figures


class Session:
    """The X server for the whole run, and a moving picture per run that needs one."""

    def __init__(self, args):
        self.args = args
        self.xvfb = Xvfb(args.xvfb_cores)
        self.workdir = tempfile.mkdtemp(prefix="recorder-bench-")
        self.picture_rates = []
        self.discarded = 0

    def close(self):
        self.xvfb.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def measure(self, who, fps, seconds, moving, preset=None, host_windows=False):
        """A run; repeated (up to --retries times) while other processes load the pinned
        cores by more than --max-foreign, keeping the cleanest."""
        best = None
        for attempt in range(self.args.retries + 1):
            figures = self.run(who, fps, seconds, moving, preset, host_windows)
            if best is None or figures["foreign"] < best["foreign"]:
                best = figures
            if figures["foreign"] <= self.args.max_foreign:
                break
            self.discarded += 1
            print(f"  (other processes used {figures['foreign']:.2f} cores of the pinned ones; "
                  f"{'again' if attempt < self.args.retries else 'keeping the cleanest'})", file=sys.stderr, flush=True)
        return best

    def run(self, who, fps, seconds, moving, preset=None, host_windows=False):
        picture = MovingPicture(self.args.painter, self.xvfb.display, self.args.picture_cores) if moving else None
        windows = HostWindows(self.args.test_window, self.xvfb.display) if host_windows else None
        try:
            if picture:
                time.sleep(1.0)  # the first frames are on screen before recording starts
            if who == "ours":
                return run_ours(self.args, self.xvfb.display, fps, seconds, self.workdir)
            return run_ffmpeg(self.args, self.xvfb.display, fps, seconds, self.workdir, preset)
        finally:
            if windows:
                windows.close()
            if picture:
                rate = picture.close()
                if rate:
                    self.picture_rates.append(rate)


def median(runs, key):
    values = [run[key] for run in runs if run.get(key) is not None]
    return statistics.median(values) if values else None


def choose_presets(session, args, log):
    """Per frame rate, the ffmpeg preset keeping the most unique frames (High profile only)."""
    chosen, trials = {}, []
    for fps in args.rates:
        if args.ffmpeg_preset != "auto":
            chosen[fps] = args.ffmpeg_preset
            continue
        best = None
        for preset in ("veryfast", "superfast", "ultrafast-high"):
            figures = session.measure("ffmpeg", fps, args.calibration, moving=True, preset=preset)
            trials.append((fps, preset, figures))
            log(f"  calibration {fps} fps {preset:15s} distinct {figures['distinctPct']:5.1f}%, minus dups {figures['uniquePct']:5.1f}%  "
                f"CPU {figures['cpuPerSec']:.2f} s/s  {figures['profile']}")
            if figures["profile"] == "High" and (best is None or figures["distinctPct"] > best[1]):
                best = (preset, figures["distinctPct"])
        chosen[fps] = best[0] if best else "ultrafast-high"
    return chosen, trials


def fmt(value, pattern, empty="-"):
    return empty if value is None else format(value, pattern)


def build_report(args, results, chosen, trials, picture_rates, discarded, load_before, load_after):
    lines = []
    cores = ",".join(str(c) for c in sorted(args.cores))
    header = (f"{'case':34s} {'fps':>6s} {'kept%':>6s} {'uniq%':>6s} {'CPU s/s':>8s} {'steady':>6s} {'peak MB':>8s} "
              f"{'ready':>6s} {'go>st':>6s} {'stop>st':>8s} {'CPU÷ff':>7s} {'mem÷ff':>7s} {'other':>6s} profile")
    lines.append(f"Recorders pinned to cores {cores}; medians of {args.repeats} runs of {args.duration:g} s "
                 f"(long case {args.long_duration:g} s); 1920x1080.")
    lines.append("kept% = frames in the file / (requested fps × file duration); uniq% = frames that differ "
                 "visibly from the one before (ffmpeg's mpdecimate filter on the decoded file); CPU s/s = user+system "
                 "CPU seconds per recorded second (1.00 = one core), over the process's whole life; steady = the same from 1 s after "
                 "\"started\" to the stop (ours only); peak = ru_maxrss at exit; latencies in ms "
                 "(ready: process start to \"ready\"; go>st: go to \"started\"; stop>st: stop to \"stopped\", "
                 "for ffmpeg 'q' to exit); other = CPU of other processes on the pinned cores during the run, in cores "
                 "(the machine is shared; runs above --max-foreign are repeated).")
    lines.append("")
    lines.append(header)
    lines.append("-" * len(header))

    def row(name, runs, reference=None, unique_key="distinctPct"):
        if not runs:
            return
        cpu, mem = median(runs, "cpuPerSec"), median(runs, "maxRssMb")
        cpu_ratio = mem_ratio = None
        if reference:
            ref_cpu, ref_mem = median(reference, "cpuPerSec"), median(reference, "maxRssMb")
            cpu_ratio = cpu / ref_cpu if ref_cpu else None
            mem_ratio = mem / ref_mem if ref_mem else None
        profiles = "/".join(sorted({run["profile"] for run in runs}))
        lines.append(
            f"{name:34s} {fmt(median(runs, 'framesPerSec'), '6.2f')} {fmt(median(runs, 'keptPct'), '6.1f')} "
            f"{fmt(median(runs, unique_key), '6.1f')} {fmt(cpu, '8.3f')} {fmt(median(runs, 'steadyCpuPerSec'), '6.3f')} "
            f"{fmt(mem, '8.1f')} "
            f"{fmt(median(runs, 'readyMs'), '6.0f')} {fmt(median(runs, 'startedMs'), '6.0f')} "
            f"{fmt(median(runs, 'stoppedMs'), '8.0f')} {fmt(cpu_ratio, '7.2f')} {fmt(mem_ratio, '7.2f')} "
            f"{fmt(median(runs, 'foreign'), '6.2f')} {profiles}")

    for fps in args.rates:
        ff = results.get(("ffmpeg", fps, "moving"))
        row(f"ours 1080p{fps} moving", results.get(("ours", fps, "moving")), ff)
        row(f"ffmpeg 1080p{fps} moving {chosen.get(fps, '')}", ff)
    ff_static = results.get(("ffmpeg", 30, "static"))
    row("ours 1080p30 static", results.get(("ours", 30, "static")), ff_static)
    row(f"ffmpeg 1080p30 static {chosen.get(30, '')}", ff_static)
    row(f"ours 1080p30 moving {args.long_duration:g} s", results.get(("ours", 30, "long")),
        results.get(("ffmpeg", 30, "moving")))
    row("ours 1080p30 moving, 2 host windows left out", results.get(("ours", 30, "composed")),
        results.get(("ffmpeg", 30, "moving")))
    lines.append("")

    for fps in args.rates:
        ff = results.get(("ffmpeg", fps, "moving")) or []
        if ff:
            lines.append(f"ffmpeg 1080p{fps}: dup frames (median) {fmt(median(ff, 'dup'), '.0f')}, "
                         f"drop {fmt(median(ff, 'drop'), '.0f')}; frames minus dups {fmt(median(ff, 'uniquePct'), '.1f')}% "
                         f"of requested ({fmt(median(ff, 'uniquePerSec'), '.2f')}/s)")
    if trials:
        lines.append("ffmpeg preset calibration (one run each, "
                     f"{args.calibration:g} s): " + "; ".join(
                         f"{fps} fps {preset} {f['distinctPct']:.1f}% distinct ({f['uniquePct']:.1f}% minus dups), CPU {f['cpuPerSec']:.2f} s/s, {f['profile']}"
                         for fps, preset, f in trials))
    if picture_rates:
        lines.append(f"Moving picture painted at {statistics.median(picture_rates):.1f} frames/s (median; "
                     f"min {min(picture_rates):.1f}); testsrc2, every frame differs, plus a 16x16 square changing "
                     "240 times a second, so no capture tick sees an unchanged screen.")
    lines.append(f"Load average before {load_before}, after {load_after} (the machine is shared); "
                 f"{discarded} run(s) repeated because other processes loaded the pinned cores.")
    lines.append("")
    lines.extend(target_lines(args, results))
    return lines


def target_lines(args, results):
    lines = ["Targets:"]

    def check(label, value, ok, unit=""):
        if value is None:
            lines.append(f"  [ -- ] {label}: not measured")
        else:
            lines.append(f"  [{'pass' if ok(value) else 'MISS'}] {label}: {value:.2f}{unit}")

    ours30 = results.get(("ours", 30, "moving"))
    ours60 = results.get(("ours", 60, "moving"))
    ff30 = results.get(("ffmpeg", 30, "moving"))
    static = results.get(("ours", 30, "static"))
    long_runs = results.get(("ours", 30, "long"))
    high = lambda runs: runs and all(run["profile"] == "High" for run in runs)
    check("frames kept at 1080p30 (>= 99%, High)", median(ours30, "keptPct") if ours30 else None,
          lambda v: v >= 99 and high(ours30), "%")
    check("frames kept at 1080p60 (>= 95%, High)", median(ours60, "keptPct") if ours60 else None,
          lambda v: v >= 95 and high(ours60), "%")
    if ours30 and ff30:
        check("CPU at 1080p30, ours / ffmpeg (<= 0.5)",
              median(ours30, "cpuPerSec") / median(ff30, "cpuPerSec"), lambda v: v <= 0.5)
    check("peak memory at 1080p60 (< 150 MB)", median(ours60, "maxRssMb") if ours60 else None,
          lambda v: v < 150, " MB")
    check("CPU for a static 1080p30 screen, steady state (<= 3% of a core)",
          100 * median(static, "steadyCpuPerSec") if static else None, lambda v: v <= 3, "%")
    check("  the same over the whole process life, start-up included",
          100 * median(static, "cpuPerSec") if static else None, lambda v: v <= 3, "%")
    every = [run for runs in (ours30, ours60, static, long_runs) if runs for run in runs]
    check("go -> started (<= 50 ms, worst run)", max((r["startedMs"] for r in every), default=None),
          lambda v: v <= 50, " ms")
    check(f"stop -> stopped after {args.long_duration:g} s (<= 1500 ms, worst run)",
          max((r["stoppedMs"] for r in long_runs), default=None) if long_runs else None,
          lambda v: v <= 1500, " ms")
    check("start -> ready (<= 300 ms, worst run)", max((r["readyMs"] for r in every), default=None),
          lambda v: v <= 300, " ms")
    return lines


def machine_lines():
    model, count = "?", os.cpu_count()
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    ffmpeg_version = subprocess.run(["ffmpeg", "-version"], capture_output=True, text=True).stdout.splitlines()[0]
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    return [f"- Machine: {model}, {count} cores ({platform.machine()}, Linux {platform.release()})",
            f"- {ffmpeg_version}",
            f"- Commit: {commit}"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--painter", required=True)
    parser.add_argument("--duration", type=float, default=20, help="seconds per recording")
    parser.add_argument("--long-duration", type=float, default=60, help="seconds of the stop-latency case")
    parser.add_argument("--calibration", type=float, default=10, help="seconds per ffmpeg preset trial")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cores", type=parse_cores, default=parse_cores("0,1"))
    parser.add_argument("--picture-cores", type=parse_cores, default=parse_cores("2,3"))
    parser.add_argument("--xvfb-cores", type=parse_cores, default=None, help="default: the picture cores")
    parser.add_argument("--max-foreign", type=float, default=0.15,
                        help="cores' worth of other processes' CPU on the pinned cores above which a run is repeated")
    parser.add_argument("--retries", type=int, default=2)
    parser.add_argument("--ffmpeg-preset", default="auto",
                        choices=["auto", "veryfast", "superfast", "ultrafast-high", "ultrafast"])
    parser.add_argument("--rates", type=lambda t: [int(x) for x in t.split(",")], default=[30, 60])
    parser.add_argument("--skip", default="", help="comma list of: ffmpeg,static,long,composed")
    parser.add_argument("--test-window", help="the test window client (for the case with host windows left out)")
    parser.add_argument("--save", metavar="FILE", nargs="?", const=os.path.join(os.path.dirname(__file__), "results.md"))
    args = parser.parse_args()
    args.xvfb_cores = args.xvfb_cores or args.picture_cores
    skip = set(filter(None, args.skip.split(",")))

    def log(text):
        print(text, file=sys.stderr, flush=True)

    started = datetime.datetime.now().astimezone()
    machine = machine_lines()  # the commit the binaries were built from, before the run
    shown_args, skip_next = [], False
    for argument in sys.argv[1:]:
        if skip_next:
            skip_next = False
        elif argument in ("--recorder", "--painter"):
            skip_next = True
        else:
            shown_args.append(argument)
    load_before = " ".join(f"{v:.1f}" for v in os.getloadavg())
    session = Session(args)
    results = {}
    try:
        chosen, trials = ({}, []) if "ffmpeg" in skip else choose_presets(session, args, log)
        cases = []
        for fps in args.rates:
            cases.append(("ours", fps, "moving"))
            if "ffmpeg" not in skip:
                cases.append(("ffmpeg", fps, "moving"))
        if "static" not in skip:
            cases.append(("ours", 30, "static"))
            if "ffmpeg" not in skip:
                cases.append(("ffmpeg", 30, "static"))
        if "long" not in skip:
            cases.append(("ours", 30, "long"))
        if "composed" not in skip and args.test_window:
            cases.append(("ours", 30, "composed"))
        # Round robin over the cases, so a burst of load on the shared machine spreads out.
        for repeat in range(args.repeats):
            for who, fps, kind in cases:
                seconds = args.long_duration if kind == "long" else args.duration
                figures = session.measure(who, fps, seconds, moving=(kind != "static"), preset=chosen.get(fps),
                                          host_windows=(kind == "composed"))
                results.setdefault((who, fps, kind), []).append(figures)
                log(f"  run {repeat + 1}/{args.repeats} {who:6s} {fps} fps {kind:6s}: "
                    + ", ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}" for k, v in figures.items()))
    finally:
        session.close()
    load_after = " ".join(f"{v:.1f}" for v in os.getloadavg())

    report = build_report(args, results, chosen, trials, session.picture_rates, session.discarded, load_before,
                          load_after)
    print("\n".join(report))
    if args.save:
        with open(args.save, "w") as out:
            out.write("# Recorder benchmark: vellmore-recorder against ffmpeg x11grab\n\n")
            out.write(f"- Date: {started.isoformat(timespec='seconds')}\n")
            out.write("\n".join(machine) + "\n")
            out.write("- Command: bench/run.sh " + " ".join(shown_args) + "\n\n")
            out.write("```\n" + "\n".join(report) + "\n```\n")
        log(f"saved {args.save}")


if __name__ == "__main__":
    main()
