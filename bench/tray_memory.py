#!/usr/bin/env python3
"""Tray-only memory and the settings window's return after a long hide, today's shell beside the
baseline (web processes kept while hidden, GL compositing on), in one run.

Run it inside the private desktop, after a Release build:
    tests/desktop/session.sh /usr/bin/python3 bench/tray_memory.py [BUILD_DIR] [HIDDEN_SECONDS] [SHOWS]

For each variant the shell (build/tests/desktop/shell_harness --app-pages: the real shell with the
program's own pages) keeps `main` hidden for HIDDEN_SECONDS (60 by default); then the RSS and PSS
of its process tree (the shell and its WebKit processes) are read, `main` is shown and the time
until it is on screen with its page drawn is taken (the median of SHOWS shows, 5 by default, each
after a hide long enough for the web process to end). build/qvn itself is measured afterwards, alone
(memory only). Targets: qvn's tree RSS <= 220 MiB, PSS <= 100 MiB; the settings window drawn
within 700 ms.
"""
import ctypes
import ctypes.util
import json
import os
import subprocess
import sys
import tempfile
import statistics
import threading
import time

from PIL import ImageGrab

from benchlib import memory, private_env, stop

build = sys.argv[1] if len(sys.argv) > 1 else "build"
hidden = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
shows = int(sys.argv[3]) if len(sys.argv) > 3 else 5


class Display:
    """Asks the X server directly, from this process, which windows are on screen. Spawning a
    program such as xdotool every few milliseconds would load the single-threaded X server that
    is drawing the window being timed, and add each spawn's own time to what is measured."""

    IS_VIEWABLE = 2

    class Attributes(ctypes.Structure):
        _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                    ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                    ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                    ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                    ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                    ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                    ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                    ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                    ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]

    def __init__(self):
        x = self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(self.Attributes)]
        x.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                            ctypes.c_int, ctypes.POINTER(ctypes.c_int),
                                            ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong)]
        self.display = x.XOpenDisplay(None)
        self.root = x.XDefaultRootWindow(self.display)
        self.client_list = x.XInternAtom(self.display, b"_NET_CLIENT_LIST", 0)
        self.names = {}

    def clients(self):
        """The windows the window manager manages now (a hidden window is not among them)."""
        kind, size, count, left, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if self.x.XGetWindowProperty(self.display, self.root, self.client_list, 0, 4096, 0, 0, ctypes.byref(kind),
                                     ctypes.byref(size), ctypes.byref(count), ctypes.byref(left), ctypes.byref(data)):
            return []
        ids = list(ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[:count.value]) if data.value else []
        if data.value:
            self.x.XFree(data)
        return ids

    def name(self, window):
        if window not in self.names:
            text = ctypes.c_char_p()
            self.x.XFetchName(self.display, window, ctypes.byref(text))
            self.names[window] = text.value.decode(errors="replace") if text.value else None
        return self.names[window]

    def visible_box(self, name):
        """The on-screen box of the visible window titled `name`, or None."""
        for window in self.clients():
            if self.name(window) != name:
                continue
            a = self.Attributes()
            if not self.x.XGetWindowAttributes(self.display, window, ctypes.byref(a)) or a.map_state != self.IS_VIEWABLE:
                continue
            x, y, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
            self.x.XTranslateCoordinates(self.display, window, a.root, 0, 0, ctypes.byref(x), ctypes.byref(y),
                                         ctypes.byref(child))
            return x.value, y.value, a.width, a.height
        return None


def drawn(box):
    """Whether the settings page is drawn with its records. The overview's tiles (the lower half of
    the area right of the rail) are drawn only once the page's commands have answered; before that
    the area is plain, although the title bar, the rail and the section's head may already show.
    (The backdrop's glow stays in the upper part.)"""
    x, y, w, h = box
    image = ImageGrab.grab(bbox=(x + 240, y + h // 2, x + w - 30, y + h - 20))
    # Tiles have text, icons and borders: many colours; the plain area one or two.
    return len(set(image.resize((image.width // 4, image.height // 4)).getdata())) > 12


def time_until_drawn(display, name, limit=10):
    """Milliseconds from now until the window is on screen with its page drawn (None: never)."""
    start = time.monotonic()
    box = None
    while time.monotonic() - start < limit:
        box = box or display.visible_box(name)
        if box and drawn(box):
            return (time.monotonic() - start) * 1000
        time.sleep(0.005)
    return None


def harness_run(label, results, **env):
    with tempfile.TemporaryDirectory() as root:
        proc = subprocess.Popen([f"{build}/tests/desktop/shell_harness", "--app-pages"],
                                env=private_env(root, **env), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        try:
            for line in proc.stdout:
                if json.loads(line).get("command") == "app_info":
                    break
            time.sleep(hidden)
            rss, pss, names = memory(proc.pid)
            results[label] = {"rss": rss, "pss": pss, "names": names}
            # One show is a noisy figure: the window is shown SHOWS times, each after a hide long
            # enough for the web process to end (35 s; the first after HIDDEN_SECONDS), and the
            # median is taken.
            times = []
            for i in range(shows):
                if i:
                    time.sleep(35)
                with results["display"]:
                    proc.stdin.write(json.dumps({"op": "show", "label": "main"}) + "\n")
                    proc.stdin.flush()
                    times.append(time_until_drawn(results["x"], "Quorvane"))
                    proc.stdin.write(json.dumps({"op": "hide", "label": "main"}) + "\n")
                    proc.stdin.flush()
                    time.sleep(0.5)
            results[label]["shown_ms"] = None if None in times else statistics.median(times)
            results[label]["shown_all"] = times
        finally:
            stop(proc)


def qvn_run(results):
    with tempfile.TemporaryDirectory() as root:
        env = private_env(root)
        # Set up already and started at login: the tray alone, no window open.
        settings = os.path.join(env["XDG_CONFIG_HOME"], "com.quorvane.app")
        os.makedirs(settings)
        with open(os.path.join(settings, "settings.json"), "w") as f:
            json.dump({"setupDone": True, "startAtLogin": False}, f)
        proc = subprocess.Popen([f"{build}/qvn", "--startup"], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            time.sleep(hidden + 3)
            rss, pss, names = memory(proc.pid)
            results["qvn"] = {"rss": rss, "pss": pss, "names": names}
        finally:
            stop(proc)


results = {"display": threading.Lock(), "x": Display()}
runs = [threading.Thread(target=harness_run, args=("baseline", results),
                         kwargs={"QVN_UNLOAD_HIDDEN_MS": "0", "QVN_WEBKIT_ACCELERATION": "1"}),
        threading.Thread(target=harness_run, args=("today", results))]
for t in runs:
    t.start()
    time.sleep(1)
for t in runs:
    t.join()
# qvn alone, so that no other process shares its libraries (PSS would divide them among them).
qvn_run(results)

print(f"windows hidden {hidden:.0f} s        {'baseline':>12} {'today':>12}")
for key, unit in (("rss", "MiB"), ("pss", "MiB"), ("shown_ms", "ms")):
    b, t = results["baseline"].get(key), results["today"].get(key)
    fmt = lambda v: "never" if v is None else f"{v:.0f} {unit}"
    print(f"shell tree {key:<16} {fmt(b):>12} {fmt(t):>12}")
for label in ("baseline", "today"):
    print(f"{label} shows (ms): {', '.join('never' if v is None else f'{v:.0f}' for v in results[label]['shown_all'])}")
print(f"baseline processes: {', '.join(results['baseline']['names'])}")
print(f"today's processes:  {', '.join(results['today']['names'])}")
q = results["qvn"]
print(f"qvn tree, tray only: RSS {q['rss']:.0f} MiB (target 220), PSS {q['pss']:.0f} MiB (target 100); "
      f"{', '.join(q['names'])}")
