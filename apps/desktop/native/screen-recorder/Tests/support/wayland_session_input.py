#!/usr/bin/python3
"""Input into a headless GNOME session through mutter's RemoteDesktop, for tests that answer
the portal's dialog the way a user would.

Arguments, done in order: key:NAME (Escape, Tab, Return, space), click:X,Y (monitor pixels,
left button), sleep:SECONDS. The pointer is placed by relative motion from the bottom-right
corner (--size WIDTHxHEIGHT, default 1920x1080), never through the top-left corner, where the
shell's hot corner would open the overview.
"""
import argparse
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

KEYSYMS = {"Escape": 0xFF1B, "Tab": 0xFF09, "Return": 0xFF0D, "space": 0x20}
BTN_LEFT = 0x110
NAME = "org.gnome.Mutter.RemoteDesktop"

parser = argparse.ArgumentParser()
parser.add_argument("--size", default="1920x1080")
parser.add_argument("steps", nargs="*")
args = parser.parse_args()
width, height = (float(v) for v in args.size.split("x"))

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
path = bus.call_sync(NAME, "/org/gnome/Mutter/RemoteDesktop", NAME, "CreateSession", None,
                     GLib.VariantType("(o)"), 0, -1, None).unpack()[0]


def call(method, value=None):
    bus.call_sync(NAME, path, NAME + ".Session", method, value, None, 0, -1, None)


call("Start")
time.sleep(0.3)  # the first event of a new session may be lost otherwise
for step in args.steps:
    kind, _, value = step.partition(":")
    if kind == "sleep":
        time.sleep(float(value))
    elif kind == "key":
        for pressed in (True, False):
            call("NotifyKeyboardKeysym", GLib.Variant("(ub)", (KEYSYMS[value], pressed)))
        time.sleep(0.3)
    elif kind == "click":
        x, y = (float(v) for v in value.split(","))
        call("NotifyPointerMotionRelative", GLib.Variant("(dd)", (4 * width, 4 * height)))
        time.sleep(0.1)
        call("NotifyPointerMotionRelative", GLib.Variant("(dd)", (x - (width - 1), y - (height - 1))))
        time.sleep(0.3)
        for pressed in (True, False):
            call("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, pressed)))
            time.sleep(0.05)
        time.sleep(0.5)
    else:
        raise SystemExit("unknown step " + step)
call("Stop")
