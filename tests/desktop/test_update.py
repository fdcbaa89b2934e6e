"""The program's own update with the real program: its update check fetches a newer installer
from a loopback feed, signed by minisign, and stages it; the next start runs the installer and
ends with code 0 before its tray icon shows."""
import base64
import json
import os
import socket
import subprocess
import time

import pytest

import desk

BINARY = os.environ.get("QVN_UPDATE_BINARY")
FEED_PROGRAM = os.environ.get("QVN_UPDATE_FEED_PROGRAM")
SECRET_KEY = os.environ.get("QVN_UPDATE_SECRET_KEY")
FEED_PORT = int(os.environ.get("QVN_UPDATE_FEED_PORT", "0"))

pytestmark = pytest.mark.skipif(not BINARY, reason="built without minisign: no update test program")

# Records what it was started with, then outlives the program that started it by a few seconds.
INSTALLER = r"""#!/bin/bash
rec='%s'
stage='%s'
(
  for fd in /proc/$$/fd/*; do
    n=${fd##*/}
    flags=$(sed -n 's/^flags:[[:space:]]*//p' "/proc/$$/fdinfo/$n" 2>/dev/null)
    [ -n "$flags" ] || continue
    (( 8#$flags & 8#2000000 )) && continue
    echo "$n $(readlink "$fd")"
  done
) > "$rec/fds.tmp"
cp "$stage/pending.json" "$rec/pending.json" 2>/dev/null
printf '%%s\n' "$0" "$@" > "$rec/argv"
echo $$ > "$rec/pid"
mv "$rec/fds.tmp" "$rec/fds"
sleep 4
touch "$rec/done"
"""


@pytest.fixture
def feed(home):
    folder = home.root / "feed"
    folder.mkdir()
    log = home.root / "feed.log"
    proc = subprocess.Popen([FEED_PROGRAM, str(FEED_PORT), str(folder), str(log)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    assert proc.stdout.readline().strip() == b"ready", proc.stderr.read()
    yield folder, log
    desk.stop(proc)


@pytest.fixture
def started():
    procs = []

    def start(home):
        proc = subprocess.Popen([BINARY, "--startup"], env=home.env(NO_AT_BRIDGE=1), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        desk.stop(proc)


def publish(folder, record, stage, version):
    installer = folder / "installer"
    installer.write_text(INSTALLER % (record, stage))
    subprocess.run(["minisign", "-S", "-s", SECRET_KEY, "-m", str(installer), "-x", str(folder / "installer.minisig"),
                    "-t", "QVN " + version], check=True, capture_output=True, stdin=subprocess.DEVNULL)
    signature = base64.b64encode((folder / "installer.minisig").read_bytes()).decode()
    (folder / "latest.json").write_text(json.dumps({
        "version": version, "notes": "A newer QVN",
        "platforms": {"linux-x86_64": {"url": f"http://127.0.0.1:{FEED_PORT}/installer", "signature": signature}},
    }))
    return installer.read_bytes()


def test_a_staged_update_starts_at_the_next_start(home, watcher, feed, started):
    folder, log = feed
    record = home.root / "record"
    record.mkdir()
    stage = home.local / "stage"
    installer_bytes = publish(folder, record, stage, "4.2.0")
    home.roaming.mkdir(parents=True)
    (home.roaming / "settings.json").write_text(json.dumps({"setupDone": True, "startAtLogin": False}))

    # The first run: its scheduler checks 25 s after the start and stages the installer.
    first = started(home)
    pending = stage / "pending.json"
    assert desk.wait_for(pending.exists, timeout=90), first.stderr.read1().decode(errors="replace")
    assert log.read_text().split() == ["/latest.json", "/installer"]
    record_text = json.loads(pending.read_text())
    assert record_text == {"version": "4.2.0", "file": "097e9ad0373d9ce9.exe", "notes": "A newer QVN", "attempts": 0}
    assert (stage / "097e9ad0373d9ce9.exe").read_bytes() == installer_bytes
    settings = json.loads((home.roaming / "settings.json").read_text())
    assert settings["updateCheckedAt"] >= int(time.time()) - 120
    watcher.wait_for(lambda r: r["event"] == "registered", timeout=30)
    assert desk.stop(first) == 0
    registrations = sum(1 for r in watcher.drain(0.5) if r["event"] == "registered")

    # The next start runs the installer and ends at once.
    second = started(home)
    assert second.wait(30) == 0, second.stderr.read().decode(errors="replace")
    assert desk.wait_for(lambda: (record / "fds").exists(), timeout=20)
    # The installer outlives the program that started it.
    pid = int((record / "pid").read_text())
    assert os.path.exists(f"/proc/{pid}")
    # It runs from a sealed copy of the checked bytes: the script sees that copy's descriptor as
    # its path, and that descriptor is the one it has beyond its streams.
    argv = (record / "argv").read_text().splitlines()
    assert argv[0].startswith("/dev/fd/") and argv[1:] == ["/S", "/UPDATE", "/R"], argv
    # (Listed in the order of their names, "19" before "2": the order is not compared.)
    assert sorted((record / "fds").read_text().splitlines()) == sorted([
        "0 /dev/null", "1 /dev/null", "2 /dev/null", argv[0][len("/dev/fd/"):] + " /memfd:097e9ad0373d9ce9.exe (deleted)"])
    assert json.loads((record / "pending.json").read_text())["attempts"] == 1
    # It ended before its tray icon appeared, and took its lock file with it.
    assert sum(1 for r in watcher.drain(1.0) if r["event"] == "registered") == registrations
    assert not (home.roaming / "instance.lock").exists()
    assert desk.wait_for(lambda: (record / "done").exists(), timeout=20)
