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
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5


def private_env(root):
    env = dict(os.environ, NO_AT_BRIDGE="1")
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        path = os.path.join(root, name.lower())
        os.makedirs(path, exist_ok=True)
        env[name] = path
    return env


def tree_rss_kib(pid):
    """VmRSS of the process and all its descendants, in KiB."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    total, stack, names = 0, [pid], []
    while stack:
        p = stack.pop()
        stack.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
            total += int(fields.get("VmRSS", "0 kB").split()[0])
            names.append(fields["Name"].strip())
        except OSError:
            pass
    return total, names


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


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
                _, names = tree_rss_kib(proc.pid)
                if "WebKitWebProcess" in names:
                    break
                time.sleep(0.1)
            time.sleep(3)  # let the page load and settle
            return tree_rss_kib(proc.pid)
        finally:
            stop(proc)


times = [time_to_app_info() for _ in range(runs)]
print(f"start to first app_info answer: median {statistics.median(times):.0f} ms, "
      f"min {min(times):.0f} ms, max {max(times):.0f} ms over {runs} runs")
rss, names = qvn_memory()
print(f"resident memory, hidden main window only: {rss / 1024:.1f} MiB "
      f"({', '.join(sorted(names))})")
