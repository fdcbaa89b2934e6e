"""Helpers shared by the desktop tests: temporary user folders and the program under test."""
import os
import signal
import subprocess
import tempfile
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


def start_qvn(home, *args, **env):
    return subprocess.Popen([BINARY, *args], env=home.env(**env), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)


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
