#!/usr/bin/env python3
"""Side-by-side benchmark of vellmore-recorder, ffmpeg (x11grab + libx264) and GStreamer
(ximagesrc + x264enc), with x264 alone as the floor.

Starts a private Xvfb per screen size and a moving full-screen picture (testsrc2, put on
the root window by screen_painter), pins each recorder to its own cores, records for a
fixed time, and prints medians over the repeats: frames in the file per second of
recording, CPU seconds per recorded second, peak memory, and the recorder's event
latencies. The floor is x264 alone with the recorder's settings on the same frames already
in I420, plus the BGRA->I420 conversion on its own (bench/x264_floor.cpp); the report gives
ours / floor per case, CPU per megapixel-frame as the picture grows, and the largest size
kept in real time on 2 and 4 cores. Python standard library only. Entry point: bench/run.sh.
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

SIZES = {"720p": (1280, 720), "1080p": (1920, 1080), "1440p": (2560, 1440), "2160p": (3840, 2160)}
WIDTH, HEIGHT = SIZES["1080p"]  # the default screen (bench/still_screen.py)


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

    def __init__(self, cores, width=WIDTH, height=HEIGHT):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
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

    def __init__(self, painter, display, cores, width, height, rate=60, in_window=False):
        env = dict(os.environ, DISPLAY=display)
        self.generator = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-v", "error", "-re", "-f", "lavfi",
             "-i", f"testsrc2=size={width}x{height}:rate={rate}",
             "-pix_fmt", "bgra", "-f", "rawvideo", "-"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, preexec_fn=pinned(cores))
        self.painter = subprocess.Popen(
            [painter, "240"] + (["window"] if in_window else []), stdin=self.generator.stdout, stderr=subprocess.PIPE, env=env,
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
        "bytes": os.path.getsize(path),
    }


def memory_parts_kb(pid):
    """The resident set by kind, from /proc/<pid>/smaps_rollup: Rss; Pss (each page divided by
    the processes that map it, so the libraries count a share and the capture pool's segments,
    which the X server maps too for MIT-SHM, half); Private_* (pages no other process maps);
    Anonymous (heap, x264's pictures)."""
    parts = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                key, _, value = line.partition(":")
                if key in ("Rss", "Pss", "Anonymous", "Shared_Clean", "Shared_Dirty", "Private_Clean", "Private_Dirty"):
                    parts[key] = int(value.split()[0])
    except OSError:
        pass
    return parts


def memory_figures(parts):
    """MB figures of the largest sample of a MemoryWatch: rssMb, pssMb, privateMb, anonMb and
    shmMb (resident but not anonymous: the shared segments and the mapped files)."""
    mb = lambda kb: kb / 1024.0
    return {"rssMb": mb(parts.get("Rss", 0)), "pssMb": mb(parts.get("Pss", 0)),
            "privateMb": mb(parts.get("Private_Clean", 0) + parts.get("Private_Dirty", 0)),
            "anonMb": mb(parts.get("Anonymous", 0)), "shmMb": mb(parts.get("Rss", 0) - parts.get("Anonymous", 0))}


class MemoryWatch:
    """Samples a process's resident set apart by kind every 200 ms; keeps the sample of
    the largest resident set."""

    def __init__(self, pid):
        self.pid, self.peak, self.stop = pid, {}, threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.wait(0.2):
            parts = memory_parts_kb(self.pid)
            if parts.get("Rss", 0) > self.peak.get("Rss", 0):
                self.peak = parts

    def close(self):
        self.stop.set()
        self.thread.join(2)
        return self.peak


def record_for(proc, seconds):
    """Lets a peer record for `seconds` while its memory is sampled: (VmHWM in kB, the
    MemoryWatch sample of its largest resident set)."""
    watch = MemoryWatch(proc.pid)
    time.sleep(seconds)
    hwm_kb = peak_memory_kb(proc.pid)
    return hwm_kb, watch.close()


def run_ours(args, case, display, workdir):
    fps, seconds, (width, height) = case.fps, case.seconds, case.size
    path = os.path.join(workdir, f"ours-{fps}-{time.monotonic_ns()}.mp4")
    env = dict(os.environ, DISPLAY=display)
    load = CoreLoad(case.cores)
    begin = time.monotonic()
    proc = subprocess.Popen([args.recorder, "--output", path, "--fps", str(fps), "--hold", "--max-height", str(height)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=env, preexec_fn=pinned(case.cores))
    reader = LineReader(proc.stdout)
    watch = MemoryWatch(proc.pid)
    try:
        ready_at, _ = reader.wait_for("ready", 30)
        reader.wait_for("held", 30)
        go_at = time.monotonic()
        proc.stdin.write(b"go\n")
        proc.stdin.flush()
        started_at, _ = reader.wait_for("started", 30)
        # Steady state: CPU and file growth from a few seconds in until the stop, without
        # start-up costs (the first key frame, the first fragments).
        settle = min(3.0, seconds / 4)
        time.sleep(settle)
        steady_from, steady_begin = cpu_seconds(proc.pid), time.monotonic()
        size_from = os.path.getsize(path) if os.path.exists(path) else 0
        time.sleep(seconds - settle)
        steady_wall = time.monotonic() - steady_begin
        steady_cpu = (cpu_seconds(proc.pid) - steady_from) / steady_wall
        steady_bytes = (os.path.getsize(path) if os.path.exists(path) else 0) - size_from
        hwm_kb = peak_memory_kb(proc.pid)
        stop_at = time.monotonic()
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
        stopped_at, stopped = reader.wait_for("stopped", 60)
    except BaseException:
        watch.close()
        kill_and_reap(proc)
        raise
    parts = watch.close()
    usage = wait_with_rusage(proc)
    foreign = load.foreign(usage.ru_utime + usage.ru_stime)
    figures = file_figures(path, fps, usage, seconds)
    figures.update({
        "foreign": foreign,
        "steadyCpuPerSec": steady_cpu,
        "steadyKbPerMin": steady_bytes / 1000 / steady_wall * 60,
        "readyMs": 1000 * (ready_at - begin),
        "startedMs": 1000 * (started_at - go_at),
        "stoppedMs": 1000 * (stopped_at - stop_at),
        "hwmMb": (hwm_kb or 0) / 1024.0,
        **memory_figures(parts),
        "durationMs": stopped.get("durationMs"),
        "exit": proc.returncode,
    })
    os.unlink(path)
    return figures


def ffmpeg_command(display, case, preset, path, progress):
    (width, height), fps = case.size, case.fps
    rate = bit_rate(width, height, fps)
    command = ["ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", progress,
               "-f", "x11grab", "-framerate", str(fps), "-video_size", f"{width}x{height}",
               "-draw_mouse", "0", "-i", display,
               "-c:v", "libx264", "-profile:v", "high", "-pix_fmt", "yuv420p",
               "-b:v", str(rate), "-g", str(fps * 2)]
    if preset == "ours":
        # The recorder's own x264 settings (ultrafast, 8x8 transform, CAVLC, qpmin 20, fixed key
        # frames, VBV of one second at twice the rate).
        command += ["-preset", "ultrafast", "-maxrate", str(2 * rate), "-bufsize", str(2 * rate),
                    "-x264-params", f"8x8dct=1:bframes=0:qpmin=20:keyint={fps * 2}:min-keyint={fps * 2}:scenecut=0"]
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


def stop_and_wait(proc, stop, grace=20):
    """Asks a peer to stop (`stop` sends its quit request), waits for it with rusage,
    interrupting it after `grace` seconds; gives rusage and stderr."""
    if proc.poll() is not None:
        raise RuntimeError(f"{proc.args[0]} ended before its stop ({proc.returncode}): {proc.stderr.read()[-400:]}")
    stop()
    errors = []
    drain = threading.Thread(target=lambda: errors.append(proc.stderr.read()), daemon=True)
    drain.start()
    timer = threading.Timer(grace, lambda: proc.send_signal(signal.SIGKILL))
    timer.start()
    usage = wait_with_rusage(proc)
    timer.cancel()
    drain.join(5)
    return usage, (errors[0] if errors else b"")


def run_ffmpeg(args, case, display, workdir, preset):
    path = os.path.join(workdir, f"ffmpeg-{case.fps}-{time.monotonic_ns()}.mp4")
    progress = path + ".progress"
    load = CoreLoad(case.cores)
    begin = time.monotonic()
    proc = subprocess.Popen(ffmpeg_command(display, case, preset, path, progress),
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            preexec_fn=pinned(case.cores))
    hwm_kb, parts = record_for(proc, case.seconds)
    stop_at = time.monotonic()

    def quit_request():
        try:
            proc.stdin.write(b"q")
            proc.stdin.flush()
        except BrokenPipeError:
            pass

    usage, errors = stop_and_wait(proc, quit_request)
    foreign = load.foreign(usage.ru_utime + usage.ru_stime)
    ended_at = time.monotonic()
    if proc.returncode != 0:
        raise RuntimeError(f"ffmpeg failed ({proc.returncode}): {errors[-400:]}")
    figures = file_figures(path, case.fps, usage, stop_at - begin)
    stats = last_progress(progress)
    dup = int(stats.get("dup_frames", 0) or 0)
    figures.update({
        "foreign": foreign,
        "dup": dup,
        "drop": int(stats.get("drop_frames", 0) or 0),
        "uniquePct": 100.0 * (figures["frames"] - dup) / (case.fps * figures["seconds"]),
        "hwmMb": (hwm_kb or 0) / 1024.0,
        **memory_figures(parts),
        "stoppedMs": 1000 * (ended_at - stop_at),
    })
    os.unlink(path)
    os.unlink(progress)
    return figures


def run_gstreamer(args, case, display, workdir):
    """ximagesrc + x264enc (ultrafast, the same bit rate and key-frame interval) + mp4mux;
    stopped with SIGINT, which -e turns into an end of stream."""
    (width, height), fps = case.size, case.fps
    path = os.path.join(workdir, f"gst-{fps}-{time.monotonic_ns()}.mp4")
    load = CoreLoad(case.cores)
    begin = time.monotonic()
    pipeline = (f"ximagesrc display-name={display} use-damage=false show-pointer=false ! "
                f"video/x-raw,framerate={fps}/1 ! videoconvert ! video/x-raw,format=I420 ! "
                f"x264enc speed-preset=ultrafast bitrate={bit_rate(width, height, fps) // 1000} key-int-max={fps * 2} ! "
                f"mp4mux ! filesink location={path}")
    proc = subprocess.Popen(["gst-launch-1.0", "-q", "-e"] + pipeline.split(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            preexec_fn=pinned(case.cores))
    hwm_kb, parts = record_for(proc, case.seconds)
    stop_at = time.monotonic()
    usage, errors = stop_and_wait(proc, lambda: proc.send_signal(signal.SIGINT))
    foreign = load.foreign(usage.ru_utime + usage.ru_stime)
    ended_at = time.monotonic()
    if not os.path.exists(path):
        raise RuntimeError(f"gst-launch-1.0 failed ({proc.returncode}): {errors[-400:]}")
    figures = file_figures(path, fps, usage, stop_at - begin)
    figures.update({"foreign": foreign, "hwmMb": (hwm_kb or 0) / 1024.0, **memory_figures(parts),
                    "stoppedMs": 1000 * (ended_at - stop_at)})
    os.unlink(path)
    return figures


def measure_floor(args, size, fps, cores, seconds):
    """x264 alone with our settings on testsrc2 frames (as painted) already in I420, paced
    at `fps`, and the BGRA->I420 conversion on its own: CPU ms per frame of each."""
    width, height = size
    count = max(4, min(30, (400 << 20) // (width * height * 4)))  # at most about 400 MB of source frames
    step = max(1, 60 // fps)
    generator = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate=60",
         "-vf", f"select=not(mod(n\\,{step}))", "-frames:v", str(count), "-pix_fmt", "bgra", "-f", "rawvideo", "-"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = subprocess.run([args.floor, str(width), str(height), str(fps), str(seconds), str(count)],
                         stdin=generator.stdout, capture_output=True, text=True, preexec_fn=pinned(cores))
    generator.stdout.close()
    generator.wait()
    if out.returncode != 0:
        raise RuntimeError(f"x264_floor failed: {out.stderr[-400:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


class Case:
    def __init__(self, who, size_name, fps, kind, cores, seconds, preset=None):
        self.who, self.size_name, self.fps, self.kind = who, size_name, fps, kind
        self.size, self.cores, self.seconds, self.preset = SIZES[size_name], cores, seconds, preset

    @property
    def key(self):
        return (self.who, self.size_name, self.fps, self.kind, len(self.cores), self.preset)

    @property
    def name(self):
        peer = {"ours": "ours", "ffmpeg": f"ffmpeg {self.preset}", "gst": "gstreamer ultrafast"}[self.who]
        cores = f" {len(self.cores)} cores" if len(self.cores) != 2 else ""
        kind = "moving, 2 host windows left out" if self.kind == "composed" else self.kind
        return f"{peer} {self.size_name}{self.fps} {kind}{cores}"


class Session:
    """The X servers for the whole run, and a moving picture per run that needs one."""

    def __init__(self, args):
        self.args = args
        self.servers = {}
        self.workdir = tempfile.mkdtemp(prefix="recorder-bench-")
        self.picture_rates = []
        self.discarded = 0

    def server(self, size):
        if size not in self.servers:
            self.servers[size] = Xvfb(self.args.xvfb_cores, *size)
        return self.servers[size]

    def close(self):
        for server in self.servers.values():
            server.close()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def measure(self, case):
        """A run; repeated (up to --retries times) while other processes load the pinned
        cores by more than --max-foreign, keeping the cleanest."""
        best = None
        for attempt in range(self.args.retries + 1):
            try:
                figures = self.run(case)
            except (RuntimeError, TimeoutError) as failure:
                # A peer that fails (or cannot stop in time on a loaded machine) leaves its
                # case unmeasured this time; the other cases still report.
                print(f"  ({case.name} failed: {failure})", file=sys.stderr, flush=True)
                continue
            if best is None or figures["foreign"] < best["foreign"]:
                best = figures
            if figures["foreign"] <= self.args.max_foreign:
                break
            self.discarded += 1
            print(f"  (other processes used {figures['foreign']:.2f} cores of the pinned ones; "
                  f"{'again' if attempt < self.args.retries else 'keeping the cleanest'})", file=sys.stderr, flush=True)
        return best

    def run(self, case):
        display = self.server(case.size).display
        moving = case.kind != "static"
        composed = case.kind == "composed"
        # Left-out windows make the recorder compose the screen from the windows: the picture
        # is then a window of its own (the root's own drawing is not a window).
        picture = MovingPicture(self.args.painter, display, self.args.picture_cores, *case.size,
                                rate=min(60, max(30, case.fps)), in_window=composed) if moving else None
        windows = None
        try:
            if picture:
                time.sleep(1.0)  # the first frames are on screen before recording starts
            if composed:
                windows = HostWindows(self.args.test_window, display)  # above the picture
            if case.who == "ours":
                return run_ours(self.args, case, display, self.workdir)
            if case.who == "gst":
                return run_gstreamer(self.args, case, display, self.workdir)
            return run_ffmpeg(self.args, case, display, self.workdir, case.preset)
        finally:
            if windows:
                windows.close()
            if picture:
                rate = picture.close()
                if rate and case.size_name == "1080p":
                    self.picture_rates.append(rate)


def median(runs, key):
    values = [run[key] for run in runs or [] if run.get(key) is not None]
    return statistics.median(values) if values else None


def fmt(value, pattern, empty="-"):
    return empty if value is None else format(value, pattern)


def ours_ms_per_frame(runs):
    """Steady-state CPU per frame written (ms)."""
    values = [1000 * run["steadyCpuPerSec"] / run["framesPerSec"] for run in runs or [] if run.get("framesPerSec")]
    return statistics.median(values) if values else None


def build_report(args, cases, results, floors, picture_rates, discarded, load_before, load_after, load_during):
    lines = []
    cores2 = ",".join(str(c) for c in sorted(args.cores))
    cores4 = ",".join(str(c) for c in sorted(args.cores4))
    header = (f"{'case':38s} {'fps':>6s} {'uniq%':>6s} {'CPU s/s':>8s} {'steady':>6s} {'peak MB':>8s} "
              f"{'pss':>5s} {'priv':>5s} {'anon':>5s} {'shm':>5s} {'ready':>6s} {'go>st':>6s} {'stop>st':>8s} {'Mb/s':>6s} {'other':>6s} profile")
    lines.append(f"Recorders pinned to cores {cores2} (the 4-core cases to {cores4}); the picture and the X servers to "
                 f"{','.join(str(c) for c in sorted(args.picture_cores))}; medians of {args.repeats} runs of "
                 f"{args.duration:g} s, alternating the recorders case by case.")
    lines.append("fps = frames in the file per second of it (ours: always the requested rate, as the frame grid "
                 "repeats the picture where no frame came); uniq% = frames that differ visibly from the one before "
                 "(ffmpeg's mpdecimate filter on the decoded file) / (requested fps × file duration): on a moving "
                 "picture, a frame lost anywhere on the way shows here; CPU s/s = user+system "
                 "CPU seconds per recorded second (1.00 = one core), over the process's whole life; steady = the same "
                 "from 3 s after \"started\" to the stop (ours only); peak = ru_maxrss at exit; at the sample of the "
                 "largest resident set (every 200 ms, /proc/<pid>/smaps_rollup): pss = proportional set (shared "
                 "pages divided among the processes mapping them), priv = pages no other process maps, anon = "
                 "anonymous, shm = the rest (shared segments, mapped files), all in MB; latencies in ms "
                 "(ready: process start to \"ready\"; go>st: go to \"started\"; stop>st: stop to \"stopped\", for the "
                 "peers their quit to exit); Mb/s = file bit rate; other = CPU of other processes on the pinned cores "
                 "during the run, in cores (the machine is shared; runs above --max-foreign are repeated).")
    lines.append("")
    lines.append(header)
    lines.append("-" * len(header))
    for case in cases:
        runs = results.get(case.key)
        if not runs:
            continue
        profiles = "/".join(sorted({run["profile"] for run in runs}))
        bits = [8 * run.get("bytes", 0) / 1e6 / run["seconds"] for run in runs if run.get("bytes")]
        lines.append(
            f"{case.name:38s} {fmt(median(runs, 'framesPerSec'), '6.2f')} {fmt(median(runs, 'distinctPct'), '6.1f')} "
            f"{fmt(median(runs, 'cpuPerSec'), '8.3f')} "
            f"{fmt(median(runs, 'steadyCpuPerSec'), '6.3f')} {fmt(median(runs, 'maxRssMb'), '8.1f')} "
            f"{fmt(median(runs, 'pssMb'), '5.0f')} {fmt(median(runs, 'privateMb'), '5.0f')} "
            f"{fmt(median(runs, 'anonMb'), '5.0f')} {fmt(median(runs, 'shmMb'), '5.0f')} "
            f"{fmt(median(runs, 'readyMs'), '6.0f')} {fmt(median(runs, 'startedMs'), '6.0f')} "
            f"{fmt(median(runs, 'stoppedMs'), '8.0f')} {fmt(statistics.median(bits) if bits else None, '6.2f')} "
            f"{fmt(median(runs, 'foreign'), '6.2f')} {profiles}")
    lines.append("")

    if floors:
        lines.append("The floor: x264 alone with our settings on the same frames (testsrc2, as painted) already in I420, "
                     "paced in real time on the same cores, plus libyuv's BGRA->I420 on its own; CPU ms per frame.")
        lines.append(f"{'case':14s} {'ours':>7s} {'x264':>7s} {'libyuv':>7s} {'floor':>7s} {'ours÷floor':>10s} {'rest':>7s}")
        for (size_name, fps), floor in sorted(floors.items(), key=lambda item: (SIZES[item[0][0]][1], item[0][1])):
            ours = ours_ms_per_frame(results.get(("ours", size_name, fps, "moving", 2, None)))
            total = floor["encodeMs"] + floor["convertMs"]
            lines.append(f"{size_name + str(fps):14s} {fmt(ours, '7.2f')} {floor['encodeMs']:7.2f} {floor['convertMs']:7.2f} "
                         f"{total:7.2f} {fmt(ours / total if ours else None, '10.2f')} "
                         f"{fmt(ours - total if ours else None, '7.2f')}")
        lines.append("")

    ladder = [(name, results.get(("ours", name, 30, "moving", 2, None))) for name in ("720p", "1080p", "1440p", "2160p")]
    ladder = [(name, runs) for name, runs in ladder if runs]
    if ladder:
        lines.append("Cost as the picture grows (ours, 30 fps, 2 cores): CPU ms per megapixel-frame, steady state: " + "; ".join(
            f"{name} {fmt(ours_ms_per_frame(runs) / (SIZES[name][0] * SIZES[name][1] / 1e6), '.2f')} "
            f"(uniq {fmt(median(runs, 'distinctPct'), '.1f')}%)" for name, runs in ladder))
        for count, keys in ((2, [(n, 30) for n, _ in ladder] + [("1080p", 60)]), (4, [("2160p", 30), ("2160p", 60)])):
            kept = [(SIZES[n][0] * SIZES[n][1] * f, f"{n}{f}") for n, f in keys
                    if (median(results.get(("ours", n, f, "moving", count, None)), "distinctPct") or 0) >= 99]
            lines.append(f"  largest kept in real time (>= 99% unique frames) on {count} cores: "
                         f"{max(kept)[1] if kept else 'none measured'}")
        lines.append("")

    for key in sorted(k for k in results if k[0] == "ffmpeg"):
        runs = results[key]
        lines.append(f"ffmpeg {key[1]}{key[2]} {key[3]} {key[5]}: dup frames (median) {fmt(median(runs, 'dup'), '.0f')}, "
                     f"drop {fmt(median(runs, 'drop'), '.0f')}; frames minus dups {fmt(median(runs, 'uniquePct'), '.1f')}% of requested")
    if picture_rates:
        lines.append(f"Moving 1080p picture painted at {statistics.median(picture_rates):.1f} frames/s (median; "
                     f"min {min(picture_rates):.1f}); testsrc2, plus a 16x16 square changing 240 times a second, so no "
                     "capture tick sees an unchanged screen.")
    lines.append(f"Load average before {load_before}, after {load_after}, median during {load_during} (the machine is "
                 f"shared with other builds and tests); {discarded} run(s) repeated because other processes loaded the "
                 "pinned cores.")
    lines.append("")
    lines.extend(target_lines(results, floors))
    return lines


def target_lines(results, floors):
    lines = ["Targets:"]

    def check(label, value, ok, unit=""):
        if value is None:
            lines.append(f"  [ -- ] {label}: not measured")
        else:
            lines.append(f"  [{'pass' if ok(value) else 'MISS'}] {label}: {value:.2f}{unit}")

    def runs(size, fps, kind="moving", cores=2):
        return results.get(("ours", size, fps, kind, cores, None))

    high = lambda rs: rs and all(run["profile"] == "High" for run in rs)
    for size, fps, floor_pct in (("1080p", 30, 99), ("1080p", 60, 95), ("2160p", 30, 99)):
        rs = runs(size, fps)
        check(f"unique frames at {size}{fps} (>= {floor_pct}%, High)", median(rs, "distinctPct"),
              lambda v, rs=rs, floor_pct=floor_pct: v >= floor_pct and high(rs), "%")
    for size, fps in (("1080p", 30), ("1080p", 60), ("2160p", 30)):
        floor = floors.get((size, fps))
        ours = ours_ms_per_frame(runs(size, fps))
        check(f"CPU per frame at {size}{fps}, ours / floor (<= 1.10)",
              ours / (floor["encodeMs"] + floor["convertMs"]) if floor and ours else None, lambda v: v <= 1.10)
    check("peak memory at 1080p60 (<= 80 MB)", median(runs("1080p", 60), "maxRssMb"), lambda v: v <= 80, " MB")
    check("peak memory at 2160p30 native (<= 250 MB)", median(runs("2160p", 30), "maxRssMb"), lambda v: v <= 250, " MB")
    static = runs("1080p", 30, "static")
    check("CPU for a still 1080p30 screen, steady state (<= 0.5% of a core)",
          100 * median(static, "steadyCpuPerSec") if static else None, lambda v: v <= 0.5, "%")
    check("file growth for a still 1080p30 screen, steady state (<= 100 kB per minute)",
          median(static, "steadyKbPerMin"), lambda v: v <= 100, " kB")
    check("unique frames at 2160p60 native on 4 cores (>= 95%)", median(runs("2160p", 60, cores=4), "distinctPct"),
          lambda v: v >= 95, "%")
    every = [run for key, rs in results.items() if key[0] == "ours" for run in rs]
    check("go -> started (<= 50 ms, worst run)", max((r["startedMs"] for r in every), default=None),
          lambda v: v <= 50, " ms")
    check("start -> ready (<= 300 ms, worst run)", max((r["readyMs"] for r in every), default=None),
          lambda v: v <= 300, " ms")
    check("stop -> stopped (<= 1500 ms, worst run)", max((r["stoppedMs"] for r in every), default=None),
          lambda v: v <= 1500, " ms")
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
    gst_version = subprocess.run(["gst-launch-1.0", "--version"], capture_output=True, text=True).stdout.splitlines()
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    return [f"- Machine: {model}, {count} cores ({platform.machine()}, Linux {platform.release()})",
            f"- {ffmpeg_version}",
            f"- {gst_version[1] if len(gst_version) > 1 else 'GStreamer: ?'}",
            f"- Commit: {commit}"]


def plan(args, skip):
    """The cases of one repeat, in the order they alternate."""
    two, four, seconds = args.cores, args.cores4, args.duration
    cases = []
    for size, fps in (("1080p", 30), ("1080p", 60), ("2160p", 30)):
        cases.append(Case("ours", size, fps, "moving", two, seconds))
        if "peers" not in skip:
            cases.append(Case("ffmpeg", size, fps, "moving", two, seconds, "ours"))
            cases.append(Case("ffmpeg", size, fps, "moving", two, seconds, "veryfast"))
            cases.append(Case("gst", size, fps, "moving", two, seconds))
    if "static" not in skip:
        cases.append(Case("ours", "1080p", 30, "static", two, seconds))
        if "peers" not in skip:
            cases.append(Case("ffmpeg", "1080p", 30, "static", two, seconds, "ours"))
    if "composed" not in skip and args.test_window:
        cases.append(Case("ours", "1080p", 30, "composed", two, seconds))
    if "sizes" not in skip:
        cases.append(Case("ours", "720p", 30, "moving", two, seconds))
        cases.append(Case("ours", "1440p", 30, "moving", two, seconds))
        cases.append(Case("ours", "2160p", 30, "moving", four, seconds))
        cases.append(Case("ours", "2160p", 60, "moving", four, seconds))
    return cases


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--painter", required=True)
    parser.add_argument("--floor", required=True, help="the x264_floor program")
    parser.add_argument("--duration", type=float, default=12, help="seconds per recording")
    parser.add_argument("--floor-duration", type=float, default=10, help="seconds of x264 alone per case")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cores", type=parse_cores, default=parse_cores("0,1"))
    parser.add_argument("--cores4", type=parse_cores, default=parse_cores("4-7"), help="cores of the 4-core cases")
    parser.add_argument("--picture-cores", type=parse_cores, default=parse_cores("2,3"))
    parser.add_argument("--xvfb-cores", type=parse_cores, default=None, help="default: the picture cores")
    parser.add_argument("--max-foreign", type=float, default=0.15,
                        help="cores' worth of other processes' CPU on the pinned cores above which a run is repeated")
    parser.add_argument("--retries", type=int, default=2)
    parser.add_argument("--skip", default="", help="comma list of: peers,static,composed,sizes,floor")
    parser.add_argument("--test-window", help="the test window client (for the case with host windows left out)")
    parser.add_argument("--only", default="", help="comma list of case names to run (e.g. 'ours 1080p30 moving')")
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
        elif argument in ("--recorder", "--painter", "--floor", "--test-window"):
            skip_next = True
        else:
            shown_args.append(argument)
    load_before = " ".join(f"{v:.1f}" for v in os.getloadavg())
    loads = []
    cases = plan(args, skip)
    if args.only:
        wanted = set(args.only.split(","))
        cases = [case for case in cases if case.name in wanted]
    session = Session(args)
    results, floors = {}, {}
    try:
        if "floor" not in skip:
            for size, fps in (("1080p", 30), ("1080p", 60), ("2160p", 30)):
                floors[(size, fps)] = measure_floor(args, SIZES[size], fps, args.cores, args.floor_duration)
                log(f"  floor {size}{fps}: {floors[(size, fps)]}")
        # Round robin over the cases, so a burst of load on the shared machine spreads out.
        for repeat in range(args.repeats):
            for case in cases:
                figures = session.measure(case)
                if figures is None:
                    continue
                figures["preset"] = case.preset
                loads.append(os.getloadavg()[0])
                results.setdefault(case.key, []).append(figures)
                log(f"  run {repeat + 1}/{args.repeats} {case.name}: "
                    + ", ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}" for k, v in figures.items()))
    finally:
        session.close()
    load_after = " ".join(f"{v:.1f}" for v in os.getloadavg())
    load_during = f"{statistics.median(loads):.1f}" if loads else "-"

    report = build_report(args, cases, results, floors, session.picture_rates, session.discarded, load_before,
                          load_after, load_during)
    print("\n".join(report))
    if args.save:
        # The hand-written sections after the report (from its first "## " heading on) stay.
        notes = ""
        try:
            with open(args.save) as previous:
                text = previous.read()
            at = text.find("\n## ")
            notes = text[at:] if at >= 0 else ""
        except OSError:
            pass
        with open(args.save, "w") as out:
            out.write("# Recorder benchmark: vellmore-recorder against ffmpeg and GStreamer, and x264 alone\n\n")
            out.write(f"- Date: {started.isoformat(timespec='seconds')}\n")
            out.write("\n".join(machine) + "\n")
            out.write("- Command: bench/run.sh " + " ".join(shown_args) + "\n\n")
            out.write("```\n" + "\n".join(report) + "\n```\n" + notes)
        log(f"saved {args.save}")


if __name__ == "__main__":
    main()
