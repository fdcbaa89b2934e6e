"""The installed program: `cmake --install` puts the program, its desktop entry and its icon under
a prefix, and the installed program starts and registers itself for start at login, which a
program run from the build folder never does."""
import os
import stat
import subprocess
import tempfile
from pathlib import Path

import pytest

import desk

BUILD_DIR = os.environ["QVN_BUILD_DIR"]


@pytest.fixture(scope="module")
def prefix():
    with tempfile.TemporaryDirectory(prefix="qvn-prefix-") as tmp:
        done = subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", tmp],
                              capture_output=True, text=True)
        assert done.returncode == 0, done.stderr
        yield Path(tmp)


@pytest.fixture
def started():
    procs = []

    def start(home, binary, *args):
        proc = subprocess.Popen([str(binary), *args], env=home.env(NO_AT_BRIDGE=1), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        desk.stop(proc)


def wait_until_running(home, proc):
    lock = home.roaming / "instance.lock"
    assert desk.wait_for(lambda: lock.exists() or proc.poll() is not None, timeout=30)
    assert proc.poll() is None, proc.stderr.read().decode(errors="replace")


def test_install_puts_program_entry_and_icon_under_the_prefix(prefix):
    program = prefix / "bin" / "qvn"
    assert program.is_file() and os.access(program, os.X_OK)
    entry = (prefix / "share" / "applications" / "com.quorvane.app.desktop").read_text()
    assert entry.startswith("[Desktop Entry]\n")
    for line in ("Type=Application", "Name=Quorvane", "Exec=qvn", "Icon=com.quorvane.app"):
        assert line + "\n" in entry
    icon = prefix / "share" / "icons" / "hicolor" / "64x64" / "apps" / "com.quorvane.app.png"
    assert icon.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_installed_program_starts_and_registers_for_start_at_login(prefix, home, watcher, notifications,
                                                                    started):
    autostart = home.config / "autostart" / "com.quorvane.app.desktop"
    program = prefix / "bin" / "qvn"
    proc = started(home, program)
    wait_until_running(home, proc)
    assert desk.wait_for(autostart.exists, timeout=10)
    text = autostart.read_text()
    assert f'Exec="{os.path.realpath(program)}" --startup\n' in text
    assert text.startswith("[Desktop Entry]\n") and "Type=Application\n" in text
    assert stat.S_IMODE(autostart.stat().st_mode) == 0o644
    assert desk.stop(proc) == 0

    # Turned off, the next start removes the entry.
    (home.roaming / "settings.json").write_text('{"startAtLogin": false}')
    proc = started(home, program)
    wait_until_running(home, proc)
    assert desk.wait_for(lambda: not autostart.exists(), timeout=10)
    assert desk.stop(proc) == 0


def test_program_in_the_build_folder_leaves_start_at_login_alone(home, watcher, notifications, started):
    autostart = home.config / "autostart" / "com.quorvane.app.desktop"
    proc = started(home, desk.BINARY)  # on by default, but this is a development build
    wait_until_running(home, proc)
    assert desk.wait_for(lambda: (home.roaming / "settings.json").exists(), timeout=10)
    assert not autostart.exists()
    assert desk.stop(proc) == 0
