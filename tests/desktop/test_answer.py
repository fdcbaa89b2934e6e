"""One answer from the hotkey to the notification: the real program, a fake Claude Code tool on the
PATH, a plain window that shows a question, and a fake notification server."""
import base64
import json
import struct
import subprocess
import time

import pytest

import desk

QUIZ_SIZE = (720, 440)
QUIZ_PROGRAM = """
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
w = Gtk.Window(title="Planet quiz")
w.set_default_size(%d, %d)
w.add(Gtk.Label(label="Which planet has the widest rings?\\n\\nA) Mars\\nB) Venus\\nC) Saturn\\nD) Mercury"))
w.connect("destroy", Gtk.main_quit)
w.show_all()
Gtk.main()
""" % QUIZ_SIZE

ANSWER_LINE = json.dumps({"type": "result", "subtype": "success", "is_error": False, "result": "C) Saturn"})


@pytest.fixture
def fake_claude(home):
    """`claude` on a PATH of its own: the fake tool, signed in, answering "C) Saturn"."""
    return desk.fake_tool(home, "claude", desk.signed_in_claude(ANSWER_LINE))


@pytest.fixture
def started():
    procs = []

    def start(home, *args, **env):
        proc = desk.start_qvn(home, *args, **env)
        procs.append(proc)
        return proc

    yield start
    for proc in procs:
        desk.stop(proc)


@pytest.fixture
def quiz():
    proc = subprocess.Popen(["/usr/bin/python3", "-c", QUIZ_PROGRAM], start_new_session=True)
    window = desk.wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "^Planet quiz$"), timeout=20)
    assert window, "the quiz window did not appear"
    yield int(window.split()[0])
    desk.stop(proc)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def activate(window):
    subprocess.run(["xdotool", "windowactivate", "--sync", str(window)], check=False, timeout=10)
    assert desk.wait_for(lambda: xdotool("getactivewindow") == str(window), timeout=10)


def frame_size(window):
    """The window with the window manager's frame, as the capture takes it."""
    info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
    width = int(info.split("Width: ")[1].split()[0])
    height = int(info.split("Height: ")[1].split()[0])
    extents = subprocess.run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"], capture_output=True, text=True)
    left, right, top, bottom = (0, 0, 0, 0)
    if "=" in extents.stdout:
        left, right, top, bottom = (int(v) for v in extents.stdout.split("=")[1].split(","))
    return width + left + right, height + top + bottom


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def fake_records(log, event):
    return [r for r in desk.json_lines(log) if r.get("event") == event]


def press_answer_hotkey(notifications, retry_while=None, timeout=60):
    """Presses Ctrl+Enter and gives the next notification; presses again when none comes (the
    program may not have registered its hotkeys yet) or while the body is `retry_while` (it may
    still be scanning its AI tools)."""
    end = time.monotonic() + timeout
    while True:
        seen = len(notifications.records)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+Return"], check=True)
        try:
            note = notifications.wait_for(
                lambda r, seen=seen: r["event"] == "notify" and notifications.records.index(r) >= seen, timeout=15)
        except AssertionError:
            if time.monotonic() > end:
                raise
            continue
        if note["body"] != retry_while or time.monotonic() > end:
            return note
        time.sleep(0.5)


def test_hotkey_over_a_quiz_window_shows_the_answer(home, notifications, fake_claude, started, quiz):
    env, log = fake_claude
    home.roaming.mkdir(parents=True)
    (home.roaming / "settings.json").write_text(json.dumps({"setupDone": True, "model": "claude",
                                                            "answerMode": "letter-only", "startAtLogin": False}))
    proc = started(home, "--startup", **env)
    assert desk.wait_for(lambda: (home.roaming / "instance.lock").exists() or proc.poll() is not None, timeout=30)
    assert proc.poll() is None, proc.stderr.read().decode(errors="replace")

    activate(quiz)
    note = press_answer_hotkey(notifications, retry_while="No AI connected yet. Open Settings to set one up.")
    assert note["summary"] == "QVN"
    assert note["body"] == "C"

    # The tool got the picture of the quiz window.
    runs = [r for r in fake_records(log, "start") if r["argv"][1:2] == ["-p"]]
    assert len(runs) == 1 and runs[0]["argv"][8] == "opus"
    line = json.loads(fake_records(log, "stdin")[-1]["text"])
    picture = base64.b64decode(line["message"]["content"][0]["source"]["data"])
    assert png_size(picture) == frame_size(quiz)

    # With the program's own settings window in front there is nothing to answer.
    second = started(home, **env)
    assert second.wait(30) == 0
    notifications.wait_for(lambda r: r.get("body") == "Quorvane is already running.", timeout=20)
    main = desk.wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "^Quorvane$"), timeout=20)
    assert main, "the settings window did not appear"
    activate(int(main.split()[0]))
    note = press_answer_hotkey(notifications)
    assert note["body"] == "Click your quiz window first, then press the hotkey again."
    assert len([r for r in fake_records(log, "start") if r["argv"][1:2] == ["-p"]]) == 1
