"""Start-up of the real program: its files, one running instance, the tray's quit, start at login."""
import json
import os
import stat
import subprocess
import time

import pytest
from gi.repository import GLib

import desk
import probe

ITEM_PATH = "/StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"


@pytest.fixture
def started():
    procs = []

    def start(home, *args):
        proc = desk.start_qvn(home, *args, NO_AT_BRIDGE=1)
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        desk.stop(proc)


def lock_file(home):
    return home.roaming / "instance.lock"


def wait_for_lock(home, proc):
    assert desk.wait_for(lambda: lock_file(home).exists() or proc.poll() is not None, timeout=30)
    assert proc.poll() is None, proc.stderr.read().decode(errors="replace")
    return lock_file(home).read_text()


def main_window_visible():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Quorvane$"],
                           capture_output=True, text=True)
    return found.stdout.strip() != ""


def test_first_start_writes_its_settings_and_lock_file(home, watcher, notifications, started):
    before = int(time.time())
    proc = started(home)
    text = wait_for_lock(home, proc)
    port, token, rest = text.split("\n")
    assert rest == "" and 0 < int(port) < 65536 and port == str(int(port))
    assert len(token) == 24 and all(c in "0123456789abcdef" for c in token)
    assert stat.S_IMODE(lock_file(home).stat().st_mode) == 0o600

    settings = home.roaming / "settings.json"
    assert desk.wait_for(settings.exists, timeout=10)
    record = json.loads(settings.read_text())
    assert before <= record["firstRunAt"] <= int(time.time())
    assert record["setupDone"] is False
    assert stat.S_IMODE(settings.stat().st_mode) == 0o600
    # Not set up yet: no start-up notice.
    assert not any(r["event"] == "notify" for r in notifications.drain(1.0))


def test_second_start_hands_over_and_the_first_shows_its_settings_window(home, watcher, notifications,
                                                                          started):
    desk.write_settings(home, setupDone=True)
    first = started(home, "--startup")  # a start at login shows no window of its own
    lock = wait_for_lock(home, first)
    watcher.wait_for(lambda r: r["event"] == "registered", timeout=30)
    assert not main_window_visible()

    began = time.monotonic()
    second = started(home)
    assert second.wait(30) == 0, second.stderr.read().decode(errors="replace")
    print(f"second start took {time.monotonic() - began:.2f} s")
    assert desk.wait_for(main_window_visible, timeout=10)
    notice = notifications.wait_for(lambda r: r["event"] == "notify")
    assert notice["body"] == "Quorvane is already running."
    assert lock_file(home).read_text() == lock
    assert first.poll() is None
    # Only the first registered a tray icon.
    assert len([r for r in watcher.drain(0.5) if r["event"] == "registered"]) == 1


def quit_item(bus, service):
    _, root = probe.call(bus, service, "/MenuBar", MENU_IFACE, "GetLayout",
                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    for ident, props, _ in root[2]:
        if props.get("label") == "❌  Quit":
            return ident
    raise AssertionError(f"no quit item in {root}")


def test_tray_quit_ends_the_program_and_removes_its_lock_file(home, watcher, notifications, started):
    proc = started(home)
    wait_for_lock(home, proc)
    service = watcher.wait_for(lambda r: r["event"] == "registered", timeout=30)["service"]
    bus = probe.session_bus()
    ident = probe.wait_until(lambda: quit_item(bus, service))
    probe.call(bus, service, "/MenuBar", MENU_IFACE, "Event",
               GLib.Variant("(isvu)", (ident, "clicked", GLib.Variant("i", 0), 0)))
    assert proc.wait(30) == 0
    assert not lock_file(home).exists()
    assert (home.roaming / "settings.json").exists()

