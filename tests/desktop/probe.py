"""Helpers for the backend tests: the platform_probe program, the bus fakes and D-Bus calls."""
import json
import os
import queue
import signal
import subprocess
import threading
import time
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

PROBE = os.environ.get("QVN_PLATFORM_PROBE", "build/tests/desktop/platform_probe")
HERE = Path(__file__).resolve().parent
EVENT_WORDS = ("activate", "menu-item", "hotkey", "notify-button", "notify-click")


class _Process:
    """A child process whose output lines are collected by a reader thread."""

    def __init__(self, argv, env=None):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, bufsize=1, env=env, start_new_session=True)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def next_line(self, timeout):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"{self.proc.args[0]}: no output within {timeout} s") from None
        if line is None:
            raise AssertionError(f"{self.proc.args[0]} ended: {self.proc.stderr.read()}")
        return line

    def stop(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class Probe(_Process):
    """platform_probe: commands in, one reply per command; events are kept apart."""

    def __init__(self, env=None):
        super().__init__([PROBE], env=dict(env if env is not None else os.environ, NO_AT_BRIDGE="1"))
        self.events = []
        assert self.reply(timeout=20) == "ready"

    def reply(self, timeout=10):
        end = time.monotonic() + timeout
        while True:
            line = self.next_line(max(0.1, end - time.monotonic()))
            if line.split(" ", 1)[0] in EVENT_WORDS:
                self.events.append(line)
            else:
                return line

    def cmd(self, line, timeout=10):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.reply(timeout)

    def wait_event(self, event, timeout=10):
        """Waits until `event` was printed and takes it out of the list of seen events."""
        end = time.monotonic() + timeout
        while event not in self.events:
            if time.monotonic() > end:
                raise AssertionError(f"no event {event!r}; seen {self.events}")
            self.cmd("busname")  # any command: its reply lets the events before it through
            time.sleep(0.05)
        self.events.remove(event)

    def quiet_events(self):
        """The events printed so far, after a round trip that flushes those already on their way."""
        self.cmd("busname")
        return list(self.events)


class BusFake(_Process):
    """One of busfakes.py's services; `records` are the JSON lines it printed after "ready"."""

    def __init__(self, kind, *options):
        super().__init__(["/usr/bin/python3", str(HERE / "busfakes.py"), kind, *options])
        self.records = []
        first = json.loads(self.next_line(20))
        assert first == {"event": "ready"}, first

    def wait_for(self, predicate, timeout=10):
        end = time.monotonic() + timeout
        while True:
            for record in self.records:
                if predicate(record):
                    return record
            remaining = end - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"no matching record; seen {self.records}")
            self._take(remaining)

    def drain(self, settle=0.3):
        """Collects whatever arrives within `settle` seconds."""
        end = time.monotonic() + settle
        while time.monotonic() < end:
            self._take(end - time.monotonic())
        return self.records

    def _take(self, timeout):
        try:
            line = self._lines.get(timeout=max(0.01, timeout))
        except queue.Empty:
            return
        if line is None:
            raise AssertionError(f"bus fake ended: {self.proc.stderr.read()}")
        self.records.append(json.loads(line))


def session_bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(bus, name, path, interface, method, args=None, reply_type=None, timeout_ms=5000):
    reply = bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply_type) if reply_type else None,
                          Gio.DBusCallFlags.NONE, timeout_ms, None)
    return reply.unpack() if reply is not None else None


def get_property(bus, name, path, interface, prop):
    return call(bus, name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (interface, prop)),
                "(v)")[0]


def wait_until(predicate, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()
