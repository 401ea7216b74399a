#!/usr/bin/python3
"""A stand-in desktop portal for tests of answers a real one gives only through its dialog.

Owns org.freedesktop.portal.Desktop on the session bus and serves ScreenCast version 4:
CreateSession and SelectSources succeed, Start answers with the response code given on the
command line (1: the user refused or closed the dialog; 2: the portal failed).
--no-screencast exports the object without the ScreenCast interface.
"""
import argparse
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.freedesktop.portal.ScreenCast">
<method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
<method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
<method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
<method name="OpenPipeWireRemote"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="h" direction="out"/></method>
<property name="AvailableSourceTypes" type="u" access="read"/>
<property name="AvailableCursorModes" type="u" access="read"/>
<property name="version" type="u" access="read"/>
</interface><interface name="org.freedesktop.portal.Other"><method name="Nothing"/></interface></node>"""

parser = argparse.ArgumentParser()
parser.add_argument("--start-response", type=int, default=1)
parser.add_argument("--no-screencast", action="store_true")
args = parser.parse_args()
info = Gio.DBusNodeInfo.new_for_xml(XML)
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def respond(sender, options, code, results):
    token = options.get("handle_token", "t")
    path = "/org/freedesktop/portal/desktop/request/%s/%s" % (sender[1:].replace(".", "_"), token)
    # The answer comes after the method's own reply, as a real portal's does.
    GLib.idle_add(lambda: bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                                          GLib.Variant("(ua{sv})", (code, results))) and False)
    return GLib.Variant("(o)", (path,))


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "CreateSession":
        (options,) = params.unpack()
        session = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), options.get("session_handle_token", "s"))
        invocation.return_value(respond(sender, options, 0, {"session_handle": GLib.Variant("s", session)}))
    elif method == "SelectSources":
        invocation.return_value(respond(sender, params.unpack()[1], 0, {}))
    elif method == "Start":
        invocation.return_value(respond(sender, params.unpack()[2], args.start_response, {}))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotAllowed", "not in this stand-in")


def on_get(connection, sender, path, interface, name):
    return GLib.Variant("u", {"AvailableSourceTypes": 3, "AvailableCursorModes": 7, "version": 4}[name])


interface = info.interfaces[1] if args.no_screencast else info.interfaces[0]
bus.register_object("/org/freedesktop/portal/desktop", interface, on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, None, None)
print("ready", flush=True)
GLib.MainLoop().run()
