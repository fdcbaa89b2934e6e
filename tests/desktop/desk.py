"""Helpers shared by the desktop tests: temporary user folders and the program under test."""
import http.server
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

BINARY = os.environ.get("QVN_BINARY", "build/qvn")
ARTIFACTS = Path(os.environ.get("QVN_ARTIFACTS", "build/test-artifacts"))


class UserHome:
    """A throwaway HOME with its own XDG folders, so a test never touches the real user's."""

    def __init__(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qvn-desk-")
        self.root = Path(self._tmp.name)
        self.home = self.root / "home"
        self.config = self.root / "config"
        self.data = self.root / "data"
        for d in (self.home, self.config, self.data):
            d.mkdir(parents=True)

    @property
    def roaming(self):
        return self.config / "com.quorvane.app"

    @property
    def local(self):
        return self.data / "com.quorvane.app"

    def env(self, **extra):
        env = dict(os.environ)
        env.update(HOME=str(self.home), XDG_CONFIG_HOME=str(self.config), XDG_DATA_HOME=str(self.data))
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def cleanup(self):
        self._tmp.cleanup()


def write_settings(home, **values):
    home.roaming.mkdir(parents=True, exist_ok=True)
    (home.roaming / "settings.json").write_text(json.dumps(values))


def gl_drivers_mapped(pid):
    """The GL driver libraries process `pid` has mapped (Mesa's GLX and EGL, its DRI drivers, LLVM)."""
    maps = Path(f"/proc/{pid}/maps").read_text()
    return [lib for lib in ("libGLX_mesa", "libEGL_mesa", "_dri.so", "libgallium", "libLLVM") if lib in maps]


def start_qvn(home, *args, **env):
    return subprocess.Popen([BINARY, *args], env=home.env(**env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)


def start_and_wait(procs, program, home, *args, **env):
    """Starts `program` for `home`, adds it to `procs` (for the caller to stop) and waits until it
    holds its instance lock; fails the test with the program's errors when it ends first."""
    proc = subprocess.Popen([program, *args], env=home.env(**env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    procs.append(proc)
    lock = home.roaming / "instance.lock"
    assert wait_for(lambda: lock.exists() or proc.poll() is not None, timeout=30)
    assert proc.poll() is None, proc.stderr.read().decode(errors="replace")
    return proc


def fake_tool(home, tool, rules, path_after=None):
    """`tool` on a PATH of its own: the fake AI program following `rules`. Returns the
    environment that puts it first (before `path_after`, by default the test's own PATH) and the
    path of its log."""
    bin_dir = home.root / "bin"
    bin_dir.mkdir(exist_ok=True)
    os.symlink(os.path.abspath(os.environ["QVN_FAKE_AI"]), bin_dir / tool)
    scenario = home.root / "scenario.json"
    scenario.write_text(json.dumps({"tools": {tool: {"rules": rules}}}))
    log = home.root / "fake_ai.log"
    env = {"PATH": f"{bin_dir}:{path_after or os.environ['PATH']}", "QVN_FAKE_AI_SCENARIO": scenario,
           "QVN_FAKE_AI_LOG": log, "NO_AT_BRIDGE": 1}
    return env, log


def signed_in_claude(answer_line):
    """Rules for a fake Claude Code that is signed in and answers every question with the JSON
    result line `answer_line`."""
    return [
        {"when": {"prefix": ["auth", "status"]}, "steps": [{"stdout": '{"loggedIn": true}\n'}]},
        {"when": {"prefix": ["-p"]}, "steps": [{"stdin": "line"}, {"stdout": answer_line + "\n"}]},
    ]


class FileHost(http.server.ThreadingHTTPServer):
    """A loopback web host serving fixed bodies by path (404 for any other path); the paths asked
    for are recorded in order. Fill `files` after it starts when a body names the host."""

    def __init__(self, port=0):
        self.requests = []
        self.files = {}
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                body = server.files.get(self.path)
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        super().__init__(("127.0.0.1", port), Handler)
        self.base = f"http://127.0.0.1:{self.server_address[1]}"
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()


def stop(proc, timeout=5):
    """Ends the process group of a started program and returns its exit code."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    return proc.returncode


def json_lines(path):
    """The records of a JSON-lines file that another process may be writing right now: only the
    lines already ended by a line feed (a missing file has none)."""
    path = Path(path)
    if not path.exists():
        return []
    text = path.read_text()
    complete = text[:text.rfind("\n") + 1]
    return [json.loads(line) for line in complete.splitlines() if line.strip()]


def wait_for(predicate, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def screenshot(name):
    """Saves the whole screen as a PNG test artifact."""
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    out = ARTIFACTS / f"{name}.png"
    subprocess.run(["import", "-window", "root", str(out)], check=False)
    return out
