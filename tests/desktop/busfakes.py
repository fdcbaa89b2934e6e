#!/usr/bin/python3
"""Fake desktop services on the session bus, each run as its own process.

  busfakes.py watcher                 a StatusNotifierWatcher (the tray host's registry)
  busfakes.py notifications [--plain] a notification server; --plain: it does not read markup

Each prints one JSON object per line on standard output: {"event": "ready"} once its name is
owned, then one line per call it receives (and, for the watcher, per signal of a registered
item). The notification server also serves org.qvn.test.Control on its own name, so a test can
make it report an action as if the user had clicked: Invoke(id, action).
"""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER_XML = """<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>"""

NOTIFICATIONS_XML = """<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.qvn.test.Control">
    <method name="Invoke"><arg name="id" type="u" direction="in"/><arg name="action" type="s" direction="in"/></method>
  </interface>
</node>"""


def report(**fields):
    print(json.dumps(fields), flush=True)


def own(bus, name):
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", (name, 4)), GLib.VariantType("(u)"),
                          Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        report(event="error", text=f"could not own {name}")
        sys.exit(1)


def run_watcher(bus):
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    items = []

    def on_item_signal(_conn, sender, path, _iface, signal, params):
        report(event="signal", sender=sender, path=path, name=signal, args=params.unpack())

    def method_call(conn, sender, _path, _iface, method, params, invocation):
        service = params.unpack()[0]
        if method == "RegisterStatusNotifierItem":
            items.append(service)
            conn.signal_subscribe(sender, "org.kde.StatusNotifierItem", None, None, None,
                                  Gio.DBusSignalFlags.NONE, on_item_signal)
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
            report(event="registered", service=service, sender=sender)
            # A host reads the item's menu as soon as the item registers.
            conn.call(sender, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                      GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None,
                      on_first_menu, service)
        invocation.return_value(None)

    def on_first_menu(conn, result, service):
        try:
            conn.call_finish(result)
            report(event="menu at registration", service=service, error=None)
        except GLib.Error as error:
            report(event="menu at registration", service=service, error=error.message)

    def get_property(_conn, _sender, _path, _iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], method_call, get_property, None)
    own(bus, "org.kde.StatusNotifierWatcher")


def run_notifications(bus, markup):
    node = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML)
    state = {"next": 0}

    def emit(signal, signature, values):
        bus.emit_signal(None, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", signal,
                        GLib.Variant(signature, values))

    def method_call(_conn, sender, _path, _iface, method, params, invocation):
        if method == "GetCapabilities":
            caps = ["actions", "body"] + (["body-markup"] if markup else [])
            invocation.return_value(GLib.Variant("(as)", (caps,)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("fake", "qvn-tests", "1", "1.2")))
        elif method == "Notify":
            app_name, replaces_id, app_icon, summary, body, actions, hints, timeout = params.unpack()
            state["next"] += 1
            nid = replaces_id or state["next"]
            report(event="notify", id=nid, app_name=app_name, app_icon=app_icon, summary=summary, body=body,
                   actions=actions, hints={k: v for k, v in hints.items() if isinstance(v, (str, int, bool))},
                   expire_timeout=timeout, sender=sender)
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            nid = params.unpack()[0]
            report(event="close", id=nid)
            invocation.return_value(None)
            emit("NotificationClosed", "(uu)", (nid, 3))
        elif method == "Invoke":
            nid, action = params.unpack()
            invocation.return_value(None)
            emit("ActionInvoked", "(us)", (nid, action))
            emit("NotificationClosed", "(uu)", (nid, 2))

    for interface in node.interfaces:
        bus.register_object("/org/freedesktop/Notifications", interface, method_call, None, None)
    own(bus, "org.freedesktop.Notifications")


def main():
    kind = sys.argv[1]
    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    if kind == "watcher":
        run_watcher(bus)
    elif kind == "notifications":
        run_notifications(bus, markup="--plain" not in sys.argv[2:])
    else:
        raise SystemExit(f"unknown fake {kind}")
    report(event="ready")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
