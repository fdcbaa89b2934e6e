#!/usr/bin/env python3
"""Second-start benchmark: how long a second `qvn` takes to hand over to the running instance
and exit (target: under 2 s).

Run it inside the private desktop, after a Release build:
    tests/desktop/session.sh python3 bench/second_start.py [BUILD_DIR] [RUNS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import private_env, stop

build = sys.argv[1] if len(sys.argv) > 1 else "build"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
binary = os.path.join(build, "qvn")

with tempfile.TemporaryDirectory(prefix="qvn-bench-") as root:
    env = private_env(root)
    lock = os.path.join(env["XDG_CONFIG_HOME"], "com.quorvane.app", "instance.lock")
    # Started at login, so the running instance shows no window of its own until handed over.
    first = subprocess.Popen([binary, "--startup"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        end = time.monotonic() + 30
        while not os.path.exists(lock) and time.monotonic() < end:
            time.sleep(0.05)
        times = []
        for _ in range(runs):
            began = time.monotonic()
            code = subprocess.run([binary], env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode
            times.append(time.monotonic() - began)
            if code != 0:
                sys.exit(f"second start exited with {code}")
        print(f"second start: median {statistics.median(times):.2f} s, "
              f"max {max(times):.2f} s over {runs} runs (target < 2 s)")
    finally:
        stop(first)
