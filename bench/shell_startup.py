#!/usr/bin/env python3
"""Start-up benchmark of the shell: the time from process start to the first page's `app_info`
answer, and the resident memory of the whole process tree (the program and its WebKit helper
processes) while only the hidden `main` window exists.

Run it inside the private desktop, after a Release build:
    tests/desktop/session.sh python3 bench/shell_startup.py [BUILD_DIR] [RUNS]
The time is measured on build/tests/desktop/shell_harness --app-pages (the real shell with the
program's own pages, which reports each command it answers); the memory on build/qvn itself.
"""
import json
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import memory, private_env, stop

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5


def time_to_app_info():
    with tempfile.TemporaryDirectory() as root:
        start = time.monotonic()
        proc = subprocess.Popen([f"{build}/tests/desktop/shell_harness", "--app-pages"],
                                env=private_env(root), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        try:
            for line in proc.stdout:
                item = json.loads(line)
                if item.get("command") == "app_info" and item.get("window") == "main":
                    return (time.monotonic() - start) * 1000
            raise RuntimeError("the harness ended before app_info")
        finally:
            stop(proc)


def qvn_memory():
    with tempfile.TemporaryDirectory() as root:
        proc = subprocess.Popen([f"{build}/qvn"], env=private_env(root), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        try:
            end = time.monotonic() + 30
            while time.monotonic() < end:
                _, _, names = memory(proc.pid)
                if "WebKitWebProcess" in names:
                    break
                time.sleep(0.1)
            time.sleep(3)  # let the page load and settle
            return memory(proc.pid)
        finally:
            stop(proc)


times = [time_to_app_info() for _ in range(runs)]
print(f"start to first app_info answer: median {statistics.median(times):.0f} ms, "
      f"min {min(times):.0f} ms, max {max(times):.0f} ms over {runs} runs")
rss, pss, names = qvn_memory()
print(f"memory, hidden main window only: RSS {rss:.1f} MiB, PSS {pss:.1f} MiB ({', '.join(names)})")
