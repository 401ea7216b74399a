#!/usr/bin/env python3
"""The recorder on Wayland: a private headless GNOME session (mutter, PipeWire, the desktop
portal with its GNOME backend, the screencast grant seeded so no dialog shows), a moving
full-screen picture (ffplay showing testsrc2 at 60 fps through SDL's Wayland driver) or a
still screen, and vellmore-recorder recording it through the portal and PipeWire; beside it a
peer on the same grant (GStreamer's pipewiresrc + x264enc, bench/wayland_bench_peer.py).

Prints medians over the repeats: frames in the file against the requested rate (kept%),
frames that differ from the one before (uniq%), CPU seconds per recorded second of the
recorder and of the compositor (mutter paints and copies every frame it sends), and
peak memory. Every process is started here and ended by its pid. Entry point:
bench/wayland_bench.sh. Python standard library only.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import types
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import recorder_bench as rb  # noqa: E402  (shared file figures and event reader)


class Session:
    """The headless session; the same bring-up as the tests' WaylandSession."""

    def __init__(self, cores, shell=False):
        self.dir = tempfile.mkdtemp(prefix="vellmore-wayland-bench.")
        os.chmod(self.dir, 0o700)
        self.home = os.path.join(self.dir, "home")
        os.makedirs(os.path.join(self.dir, "services"))
        os.makedirs(self.home)
        self.bus = "unix:path=" + os.path.join(self.dir, "bus")
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "PULSE_SERVER", "WAYLAND_DISPLAY")}
        self.env.update(XDG_RUNTIME_DIR=self.dir, HOME=self.home, XDG_STATE_HOME=self.home + "/.local/state",
                        DBUS_SESSION_BUS_ADDRESS=self.bus, XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland",
                        GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1", GTK_A11Y="none")
        self.procs = {}
        self.cores = cores
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(f"<busconfig><type>session</type><keep_umask/><listen>{self.bus}</listen><auth>EXTERNAL</auth>"
                    f"<servicedir>{self.dir}/services</servicedir><policy context=\"default\">"
                    "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                    "</policy></busconfig>\n")
        try:
            self.spawn("dbus", ["dbus-daemon", "--config-file=" + self.dir + "/bus.conf", "--nofork"])
            self.wait_path("bus")
            self.spawn("pipewire", ["pipewire"])
            self.wait_path("pipewire-0")
            self.spawn("wireplumber", ["wireplumber"])
            self.spawn("pipewire-pulse", ["pipewire-pulse"])
            self.spawn("store", ["/usr/libexec/xdg-permission-store", "--replace"])
            if shell:
                # gnome-shell gives the portal its window list; it wants a system bus: a private one.
                system_bus = "unix:path=" + os.path.join(self.dir, "system_bus")
                with open(os.path.join(self.dir, "system_bus.conf"), "w") as f:
                    f.write(f"<busconfig><type>system</type><keep_umask/><listen>{system_bus}</listen>"
                            "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                            "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                self.spawn("system-bus", ["dbus-daemon", "--config-file=" + self.dir + "/system_bus.conf", "--nofork"])
                self.wait_path("system_bus")
                self.env["DBUS_SYSTEM_BUS_ADDRESS"] = system_bus
            self.spawn("mutter", ["gnome-shell" if shell else "mutter", "--headless", "--wayland", "--no-x11",
                                  "--wayland-display=wayland-bench", "--virtual-monitor", f"{rb.WIDTH}x{rb.HEIGHT}"],
                       pinned=True)
            self.env["WAYLAND_DISPLAY"] = "wayland-bench"
            self.wait_interface("org.freedesktop.impl.portal.PermissionStore",
                                "/org/freedesktop/impl/portal/PermissionStore", "org.freedesktop.impl.portal.PermissionStore")
            self.wait_interface("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast")
            self.spawn("portal-gnome", ["/usr/libexec/xdg-desktop-portal-gnome"])
            self.wait_interface("org.freedesktop.impl.portal.desktop.gnome", "/org/freedesktop/portal/desktop",
                                "org.freedesktop.impl.portal.ScreenCast")
            self.spawn("portal", ["/usr/libexec/xdg-desktop-portal"])
            self.wait_interface("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.ScreenCast")
            if shell:
                self.leave_overview()
            token = str(uuid.uuid4())
            self.token = token
            self.gdbus(["call", "--dest", "org.freedesktop.impl.portal.PermissionStore", "--object-path",
                        "/org/freedesktop/impl/portal/PermissionStore", "--method",
                        "org.freedesktop.impl.portal.PermissionStore.Set", "screencast", "true", token, "{'': ['yes']}",
                        "<('GNOME', uint32 1, <(int64 0, int64 0, [(uint32 0, uint32 1, "
                        "<'MetaVendor:MetaVirtualMonitor:0x00'>)])>)>"])
            state = os.path.join(self.home, ".local/state/vellmore-recorder")
            os.makedirs(state, mode=0o700)
            with open(os.path.join(state, "restore-token"), "w") as f:
                f.write(token + "\n")
            os.chmod(os.path.join(state, "restore-token"), 0o600)
        except BaseException:
            self.close()
            raise

    def leave_overview(self):
        """The shell starts in its overview; it is closed once it opened (or 5 s passed)."""
        self.wait_interface("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell")
        prop = ["--dest", "org.gnome.Shell", "--object-path", "/org/gnome/Shell", "--method"]

        def active():
            out = subprocess.run(["gdbus", "call", "--address", self.bus] + prop +
                                 ["org.freedesktop.DBus.Properties.Get", "org.gnome.Shell", "OverviewActive"],
                                 env=self.env, capture_output=True, text=True)
            return "true" in out.stdout
        deadline = time.monotonic() + 5
        while not active() and time.monotonic() < deadline:
            time.sleep(0.1)
        closed = 0
        while closed < 5:
            if active():
                closed = 0
                self.gdbus(["call"] + prop + ["org.freedesktop.DBus.Properties.Set", "org.gnome.Shell",
                                              "OverviewActive", "<false>"])
            else:
                closed += 1
            time.sleep(0.2)

    def seed_window_grant(self):
        """A grant of the session's first window (weston-simple-shm, "window:1" to the shell)."""
        token = str(uuid.uuid4())
        self.gdbus(["call", "--dest", "org.freedesktop.impl.portal.PermissionStore", "--object-path",
                    "/org/freedesktop/impl/portal/PermissionStore", "--method",
                    "org.freedesktop.impl.portal.PermissionStore.Set", "screencast", "true", token, "{'': ['yes']}",
                    "<('GNOME', uint32 1, <(int64 0, int64 0, [(uint32 0, uint32 2, "
                    "<('window:1', 'simple-shm')>)])>)>"])
        path = os.path.join(self.home, ".local/state/vellmore-recorder/window-restore-token")
        with open(path, "w") as f:
            f.write(token + "\n")
        os.chmod(path, 0o600)
        return token

    def spawn(self, name, argv, pinned=False):
        log = open(os.path.join(self.dir, name + ".log"), "w")
        self.procs[name] = subprocess.Popen(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT,
                                            preexec_fn=rb.pinned(self.cores) if pinned and self.cores else None)

    def end(self, name):
        proc = self.procs.pop(name, None)
        if proc and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                rb.kill_and_reap(proc)

    def wait_path(self, name, timeout=30):
        deadline = time.monotonic() + timeout
        while not os.path.exists(os.path.join(self.dir, name)):
            if time.monotonic() > deadline:
                raise RuntimeError(name + " did not appear")
            time.sleep(0.02)

    def wait_interface(self, dest, path, interface, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            out = subprocess.run(["gdbus", "introspect", "--address", self.bus, "--dest", dest, "--object-path", path],
                                 env=self.env, capture_output=True, text=True)
            if out.returncode == 0 and f"interface {interface} " in out.stdout:
                return
            if time.monotonic() > deadline:
                raise RuntimeError(interface + " did not appear")
            time.sleep(0.05)

    def gdbus(self, args):
        subprocess.run(["gdbus", args[0], "--address", self.bus] + args[1:], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)

    def cpu_seconds(self, name):
        return rb.cpu_seconds(self.procs[name].pid)

    def close(self):
        for name in reversed(list(self.procs)):
            self.end(name)
        shutil.rmtree(self.dir, ignore_errors=True)


PICTURES = {
    # Every pixel changes 60 times a second: the compositor paints and copies full frames.
    "testsrc": ["ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i", f"testsrc2=size={rb.WIDTH}x{rb.HEIGHT}:rate=60",
                "-fs", "-an", "-noborder"],
    # A 250x250 animated window on a still desktop: each frame still carries the whole monitor.
    "simple-shm": ["weston-simple-shm"],
}


def run_case(args, session, fps, seconds, moving, window=False):
    picture = None
    if moving and not window:
        picture = subprocess.Popen(
            PICTURES[moving],
            env=dict(session.env, SDL_VIDEODRIVER="wayland"), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=rb.pinned(args.picture_cores) if args.picture_cores else None)
        time.sleep(1.5)
    path = os.path.join(session.dir, f"take-{time.monotonic_ns()}.mp4")
    target = ["--window", "1"] if window else []
    proc = subprocess.Popen([args.recorder, "--output", path, "--fps", str(fps), "--hold"] + target, env=session.env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            preexec_fn=rb.pinned(args.cores) if args.cores else None)
    reader = rb.LineReader(proc.stdout)
    watch = rb.MemoryWatch(proc.pid)
    try:
        reader.wait_for("ready", 30)
        reader.wait_for("held", 30)
        proc.stdin.write(b"go\n")
        proc.stdin.flush()
        reader.wait_for("started", 30)
        mutter_from = session.cpu_seconds("mutter")
        time.sleep(seconds)
        mutter_cpu = session.cpu_seconds("mutter") - mutter_from
        proc.stdin.write(b"stop\n")
        proc.stdin.flush()
        _, stopped = reader.wait_for("stopped", 60)
    except BaseException:
        watch.close()
        rb.kill_and_reap(proc)
        raise
    finally:
        if picture:
            rb.kill_and_reap(picture)
    parts = watch.close()
    usage = rb.wait_with_rusage(proc)
    figures = rb.file_figures(path, fps, usage, seconds)
    figures["compositorCpuPerSec"] = mutter_cpu / seconds
    figures["durationMs"] = stopped.get("durationMs")
    figures.update(rb.memory_figures(parts))
    os.unlink(path)
    return figures


PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wayland_bench_peer.py")


def run_peer(args, session, fps, seconds, moving, window=False):
    """GStreamer's pipewiresrc + x264enc (veryfast) on the same grant: the recording's figures
    as for ours, its CPU that of the whole gst-launch process."""
    picture = None
    if moving and not window:
        picture = subprocess.Popen(
            PICTURES[moving],
            env=dict(session.env, SDL_VIDEODRIVER="wayland"), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, preexec_fn=rb.pinned(args.picture_cores) if args.picture_cores else None)
        time.sleep(1.5)
    path = os.path.join(session.dir, f"peer-{time.monotonic_ns()}.mp4")
    token, extra = (session.window_token, ["--window"]) if window else (session.token, [])
    helper = subprocess.Popen(["/usr/bin/python3", PEER, token, path] + extra, env=session.env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              preexec_fn=rb.pinned(args.cores) if args.cores else None)
    try:
        line = helper.stdout.readline().decode().split()
        if len(line) != 2 or line[0] != "pid":
            raise RuntimeError("the GStreamer peer did not start")
        pid = int(line[1])
        mutter_from = session.cpu_seconds("mutter")
        time.sleep(seconds)
        mutter_cpu = session.cpu_seconds("mutter") - mutter_from
        if not os.path.exists(f"/proc/{pid}/stat"):
            with open(path + ".log") as log:
                raise RuntimeError("the GStreamer peer ended early: " + log.read()[-2000:])
        cpu = rb.cpu_seconds(pid)
        peak = rb.peak_memory_kb(pid)
        helper.terminate()
        helper.wait(60)
    except BaseException:
        rb.kill_and_reap(helper)
        raise
    finally:
        if picture:
            rb.kill_and_reap(picture)
    usage = types.SimpleNamespace(ru_utime=cpu, ru_stime=0.0, ru_maxrss=peak or 0)
    figures = rb.file_figures(path, fps, usage, seconds)
    figures["compositorCpuPerSec"] = mutter_cpu / seconds
    figures.update(pssMb=0.0, privateMb=0.0)
    os.unlink(path)
    return figures


MEDIAN_KEYS = ("framesPerSec", "keptPct", "distinctPct", "cpuPerSec", "compositorCpuPerSec", "maxRssMb", "pssMb",
               "privateMb")


def measure(results, name, repeats, run_once):
    """Runs one case `repeats` times, keeps the medians of its figures in `results` and prints
    its line of the table."""
    runs = [run_once() for _ in range(repeats)]
    med = {k: statistics.median(r[k] for r in runs) for k in MEDIAN_KEYS}
    results[name] = med
    print(f"{name:28} {med['framesPerSec']:6.2f} {med['keptPct']:6.1f} {med['distinctPct']:6.1f} "
          f"{med['cpuPerSec']:8.3f} {med['compositorCpuPerSec']:10.3f} {med['maxRssMb']:8.1f} {med['pssMb']:5.0f} "
          f"{med['privateMb']:5.0f} {runs[0]['profile']}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recorder", required=True)
    parser.add_argument("--duration", type=float, default=20.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--cores", type=rb.parse_cores, default=set(), help="cores for the recorder and mutter")
    parser.add_argument("--pictures", nargs="+", choices=sorted(PICTURES), default=["testsrc", "simple-shm"],
                        help="moving pictures to record")
    parser.add_argument("--picture-cores", type=rb.parse_cores, default=set(), help="cores for the moving picture")
    parser.add_argument("--no-peer", action="store_true", help="leave out the GStreamer peer")
    parser.add_argument("--no-window", action="store_true", help="leave out window capture (a gnome-shell session)")
    args = parser.parse_args()

    session = Session(args.cores)
    try:
        print(f"Wayland (mutter headless, portal ScreenCast, PipeWire MemFd BGRx); medians of {args.repeats} runs "
              f"of {args.duration:g} s; {rb.WIDTH}x{rb.HEIGHT}.")
        print("kept% = frames in the file / (30 x file duration); uniq% = frames that differ visibly from the one "
              "before; CPU s/s = recorder CPU seconds per recorded second; mutter s/s = the compositor's; peak = ru_maxrss; "
              "pss (shared pages divided among the processes mapping them) and priv (pages no other process maps) "
              "at the sample of the largest resident set, in MB.")
        print(f"{'case':28} {'fps':>6} {'kept%':>6} {'uniq%':>6} {'CPU s/s':>8} {'mutter s/s':>10} {'peak MB':>8} {'pss':>5} {'priv':>5} profile")
        results = {}
        cases = [(f"ours wayland 1080p30 {p}", p, run_case) for p in args.pictures]
        cases.append(("ours wayland 1080p30 still", None, run_case))
        if not args.no_peer:
            cases += [(f"gst-peer 1080p30 {p}", p, run_peer) for p in args.pictures]
        for name, moving, run in cases:
            measure(results, name, args.repeats, lambda: run(args, session, 30, args.duration, moving))
        if not args.no_window:
            session.close()
            session = Session(args.cores, shell=True)
            # The window first, so that the shell calls it "window:1", as the seeded grant says.
            window = subprocess.Popen(PICTURES["simple-shm"], env=session.env, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      preexec_fn=rb.pinned(args.picture_cores) if args.picture_cores else None)
            try:
                time.sleep(1.5)
                session.window_token = session.seed_window_grant()
                window_cases = [("ours window simple-shm", run_case)]
                if not args.no_peer:
                    window_cases.append(("gst-peer window simple-shm", run_peer))
                for name, run in window_cases:
                    measure(results, name, args.repeats,
                            lambda: run(args, session, 30, args.duration, "simple-shm", window=True))
            finally:
                rb.kill_and_reap(window)
        print("\nTargets:")
        for picture in args.pictures:
            kept = results[f"ours wayland 1080p30 {picture}"]["keptPct"]
            print(f"  [{'pass' if kept >= 99.0 else 'MISS'}] frames kept at 1080p30 on Wayland, {picture} (>= 99%): "
                  f"{kept:.2f}%")
        if not args.no_peer:
            pairs = [(f"ours wayland 1080p30 {p}", f"gst-peer 1080p30 {p}", p) for p in args.pictures]
            if not args.no_window:
                pairs.append(("ours window simple-shm", "gst-peer window simple-shm", "window simple-shm"))
            for ours_name, peer_name, label in pairs:
                ours = results[ours_name]["cpuPerSec"]
                peer = results[peer_name]["cpuPerSec"]
                ratio = ours / peer if peer else float("inf")
                print(f"  [{'pass' if ratio <= 0.5 else 'MISS'}] CPU against the GStreamer peer, {label} (<= 0.5x): "
                      f"{ours:.3f} vs {peer:.3f} s/s = {ratio:.2f}x")
    finally:
        session.close()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
