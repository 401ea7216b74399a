#!/usr/bin/python3
"""The benchmark's peer recorder on Wayland: GStreamer's pipewiresrc on the same portal grant
as ours (the stored restore token), x264enc at the recorder's settings' speed, 30 frames/s.

Usage: wayland_bench_peer.py TOKEN OUTPUT.mp4 [--window]. Opens the portal's ScreenCast
session, starts gst-launch-1.0 on the granted PipeWire node and prints "pid PID" once it
runs; on SIGTERM it ends the pipeline with EOS (the file is finished) and exits. Runs under
/usr/bin/python3, whose GObject bindings talk to the portal.
"""
import os
import signal
import subprocess
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

token, output = sys.argv[1], sys.argv[2]
source_type = 2 if "--window" in sys.argv[3:] else 1
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
sender = bus.get_unique_name()[1:].replace(".", "_")
loop = GLib.MainLoop()
counter = [0]
NAME, PATH, IFACE = "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.ScreenCast"


def request(method, make_params):
    counter[0] += 1
    handle = "peer%d" % counter[0]
    answer = {}

    def on_response(_c, _s, _p, _i, _n, params):
        answer["r"] = params.unpack()
        loop.quit()

    sub = bus.signal_subscribe(None, "org.freedesktop.portal.Request", "Response",
                               "%s/request/%s/%s" % (PATH, sender, handle), None, 0, on_response)
    bus.call_sync(NAME, PATH, IFACE, method, make_params(GLib.Variant("s", handle)), None, 0, -1, None)
    loop.run()
    bus.signal_unsubscribe(sub)
    code, results = answer["r"]
    if code != 0:
        raise SystemExit("%s answered %d" % (method, code))
    return results


session = request("CreateSession", lambda h: GLib.Variant(
    "(a{sv})", ({"handle_token": h, "session_handle_token": GLib.Variant("s", "peer")},)))["session_handle"]
request("SelectSources", lambda h: GLib.Variant("(oa{sv})", (session, {
    "handle_token": h, "types": GLib.Variant("u", source_type), "persist_mode": GLib.Variant("u", 2),
    "restore_token": GLib.Variant("s", token)})))
streams = request("Start", lambda h: GLib.Variant("(osa{sv})", (session, "", {"handle_token": h})))["streams"]
node = streams[0][0]
reply, fds = bus.call_with_unix_fd_list_sync(NAME, PATH, IFACE, "OpenPipeWireRemote",
                                             GLib.Variant("(oa{sv})", (session, {})), GLib.VariantType("(h)"),
                                             0, -1, None, None)
fd = fds.get(reply.unpack()[0])
pipeline = subprocess.Popen(
    ["gst-launch-1.0", "-q", "-e", "pipewiresrc", "fd=%d" % fd, "path=%d" % node, "do-timestamp=true",
     "always-copy=true", "!", "videoconvert", "n-threads=0", "!",
     "video/x-raw,format=I420", "!", "x264enc", "speed-preset=veryfast", "bitrate=12000", "key-int-max=60", "!",
     "mp4mux", "!", "filesink", "location=" + output],
    pass_fds=[fd], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(output + ".log", "w"))
os.close(fd)


def finish(*_):
    pipeline.send_signal(signal.SIGINT)  # -e: EOS, the file is finished


signal.signal(signal.SIGTERM, finish)
print("pid %d" % pipeline.pid, flush=True)
try:
    pipeline.wait(timeout=600)
except subprocess.TimeoutExpired:
    pipeline.kill()
    pipeline.wait()
