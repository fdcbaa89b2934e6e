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


def visible_box(name):
    """The on-screen box of the visible window named `name`, or None."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
    ids = out.stdout.split()
    if not ids:
        return None
    geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[0]], capture_output=True, text=True)
    g = dict(l.split("=", 1) for l in geo.stdout.split() if "=" in l)
    x, y, w, h = (int(g[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
    return x, y, w, h


def drawn(box):
    x, y, w, h = box
    image = ImageGrab.grab(bbox=(x, y, x + w, y + h))
    # A page with its text drawn has many colours; a window not drawn yet has one or two.
    return len(set(image.resize((w // 4, h // 4)).getdata())) > 12


def time_until_drawn(name, limit=10):
    """Milliseconds from now until the window is on screen with its page drawn (None: never).
    The window is looked up once it maps; from then on only its pixels are read, so the polling
    itself costs little."""
    start = time.monotonic()
    box = None
    while time.monotonic() - start < limit:
        box = box or visible_box(name)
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
                    times.append(time_until_drawn("^Quorvane$"))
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


results = {"display": threading.Lock()}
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
