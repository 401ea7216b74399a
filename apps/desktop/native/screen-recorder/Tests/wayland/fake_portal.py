#!/usr/bin/python3
"""A stand-in desktop portal for tests of answers a real one gives only through its dialog.

Owns org.freedesktop.portal.Desktop on the session bus and serves ScreenCast version 4:
CreateSession and SelectSources succeed, Start answers with the response code given on the
command line (1: the user refused or closed the dialog; 2: the portal failed; 0: granted,
with one monitor stream and the restore token GRANTED_TOKEN). SelectSources refuses a
restore token that is not a UUID, as GNOME's portal does, and prints "select TOKEN" (or
"select -") for each call. --source-types gives AvailableSourceTypes (3: monitors and
windows). --no-screencast exports the object without the ScreenCast
interface.
"""
import argparse
import sys
import uuid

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
parser.add_argument("--source-types", type=int, default=3)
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


GRANTED_TOKEN = "5d1c9a40-7e0b-4c1f-9a55-2b8f3e6d7c10"


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "CreateSession":
        (options,) = params.unpack()
        session = "/org/freedesktop/portal/desktop/session/%s/%s" % (
            sender[1:].replace(".", "_"), options.get("session_handle_token", "s"))
        invocation.return_value(respond(sender, options, 0, {"session_handle": GLib.Variant("s", session)}))
    elif method == "SelectSources":
        options = params.unpack()[1]
        token = options.get("restore_token")
        print("select %s" % (token if token is not None else "-"), flush=True)
        if token is not None:
            try:
                uuid.UUID(token)
            except ValueError:
                invocation.return_dbus_error("org.freedesktop.portal.Error.InvalidArgument",
                                             "Restore token is not a valid UUID string")
                return
        invocation.return_value(respond(sender, options, 0, {}))
    elif method == "Start":
        results = {}
        if args.start_response == 0:
            results = {"restore_token": GLib.Variant("s", GRANTED_TOKEN),
                       "streams": GLib.Variant("a(ua{sv})", [(77, {"source_type": GLib.Variant("u", 1)})])}
        invocation.return_value(respond(sender, params.unpack()[2], args.start_response, results))
    else:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotAllowed", "not in this stand-in")


def on_get(connection, sender, path, interface, name):
    return GLib.Variant("u", {"AvailableSourceTypes": args.source_types, "AvailableCursorModes": 7, "version": 4}[name])


interface = info.interfaces[1] if args.no_screencast else info.interfaces[0]
bus.register_object("/org/freedesktop/portal/desktop", interface, on_call, on_get, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, None, None)
print("ready", flush=True)
GLib.MainLoop().run()
