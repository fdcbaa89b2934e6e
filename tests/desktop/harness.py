"""Drives build/tests/desktop/shell_harness: the real GTK/WebKit shell with the test pages."""
import json
import os
import queue
import subprocess
import threading
import time

import desk

HARNESS = os.environ.get("QVN_SHELL_HARNESS", "build/tests/desktop/shell_harness")


class Harness:
    def __init__(self, home, *args, **env):
        env = home.env(NO_AT_BRIDGE=1, **env)
        self.proc = subprocess.Popen([HARNESS, *args], env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     start_new_session=True, text=True)
        self.lines = []
        self._new = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                item = json.loads(line)
            except ValueError:
                continue
            self._new.put(item)

    def _pump(self, timeout):
        try:
            self.lines.append(self._new.get(timeout=timeout))
        except queue.Empty:
            pass

    def wait_line(self, match, timeout=60.0):
        """The first line (seen so far or arriving) for which match(line) is true."""
        end = time.monotonic() + timeout
        seen = 0
        while True:
            for line in self.lines[seen:]:
                if match(line):
                    return line
            seen = len(self.lines)
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no matching line within {timeout}s; got {self.lines[-30:]}")
            self._pump(min(left, 0.2))

    def settle(self, seconds):
        """Collects lines for a while (to show that something did not happen)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self._pump(0.1)

    def report(self, page, step, timeout=60.0):
        line = self.wait_line(lambda l: isinstance(l.get("report"), dict)
                              and l["report"].get("page") == page and l["report"].get("step") == step,
                              timeout)
        return line["report"]

    def reports(self, step):
        return [l for l in self.lines if isinstance(l.get("report"), dict) and l["report"].get("step") == step]

    def send(self, op, **fields):
        """Sends a request without waiting for its reply."""
        self.proc.stdin.write(json.dumps({"op": op, **fields}) + "\n")
        self.proc.stdin.flush()

    def request(self, op, **fields):
        """Sends a request and waits for its reply; returns the result."""
        marker = len(self.lines)
        self.send(op, **fields)
        end = time.monotonic() + 30
        while time.monotonic() < end:
            for line in self.lines[marker:]:
                if line.get("reply") == op:
                    return line["result"]
            self._pump(0.2)
        raise AssertionError(f"no reply to {op}")

    def stop(self):
        return desk.stop(self.proc)
