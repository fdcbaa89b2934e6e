"""A detailed answer from the hotkey to the details window and the clipboard: the real program, a
fake Claude Code tool, a quiz window and a fake notification server. Clicking the notice opens the
details window, whose page lays out the answer read with `answer_detail` and sizes the window to
it; its Copy button puts the answer on the X clipboard, which another process reads back."""
import json
import subprocess
import sys
import time
from pathlib import Path

import pytest

import desk
import probe
from gi.repository import GLib
from test_answer import activate, press_answer_hotkey, quiz, started, xdotool  # noqa: F401 (fixtures)

# Long enough that the laid-out answer is taller than the window may be (620 logical pixels).
PARAGRAPHS = [f"Reason {i}: Saturn has the widest and brightest rings of all the planets, made of ice and rock."
              for i in range(1, 25)]
ANSWER = "\n".join(["C) Saturn", *sum(([p, ""] for p in PARAGRAPHS), []),
                    "Why the others are wrong:",
                    "- A) Mars \u2014 it has no rings.",
                    "- B) Venus \u2014 it has no rings either.",
                    "- D) Mercury \u2014 it is too close to the Sun."])
ANSWER_LINE = json.dumps({"type": "result", "subtype": "success", "is_error": False, "result": ANSWER})
DETAILS_TITLE = "^QVN \u2014 Detailed Answer$"


@pytest.fixture
def fake_claude(home):
    env, _ = desk.fake_tool(home, "claude", desk.signed_in_claude(ANSWER_LINE))
    return env


def click_notification(nid):
    probe.call(probe.session_bus(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
               "org.qvn.test.Control", "Invoke", GLib.Variant("(us)", (nid, "default")))


def window_size(window):
    info = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True).stdout
    return int(info.split("Width: ")[1].split()[0]), int(info.split("Height: ")[1].split()[0])


def read_aloud(title):
    """What a screen reader finds in the window named `title` (atspi_reader.py), read in a process
    of its own; None while the page is not in the tree yet or when that reading failed."""
    done = subprocess.run([sys.executable, str(Path(__file__).with_name("atspi_reader.py")), title],
                          capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        print(f"atspi_reader ended with {done.returncode}: {done.stderr}", file=sys.stderr)
        return None
    return json.loads(done.stdout)


def clipboard():
    done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, timeout=10)
    return done.stdout.decode() if done.returncode == 0 else None


def test_clicking_a_detailed_answer_opens_the_details_and_copies_the_answer(home, notifications, fake_claude,
                                                                          started, quiz):
    home.roaming.mkdir(parents=True)
    (home.roaming / "settings.json").write_text(json.dumps({"setupDone": True, "model": "claude",
                                                            "answerMode": "detailed", "startAtLogin": False}))
    # With the accessibility bridge, so the window's page can be read through AT-SPI.
    env = {k: v for k, v in fake_claude.items() if k != "NO_AT_BRIDGE"}
    proc = started(home, "--startup", **env)
    assert desk.wait_for(lambda: (home.roaming / "instance.lock").exists() or proc.poll() is not None, timeout=30)
    assert proc.poll() is None, proc.stderr.read().decode(errors="replace")

    activate(quiz)
    note = press_answer_hotkey(notifications, retry_while="No AI connected yet. Open Settings to set one up.")
    assert note["body"] == "C) Saturn (tap for details)"
    assert not xdotool("search", "--onlyvisible", "--name", DETAILS_TITLE)

    click_notification(note["id"])
    found = desk.wait_for(lambda: xdotool("search", "--onlyvisible", "--name", DETAILS_TITLE), timeout=20)
    assert found, "the details window did not appear"
    details = int(found.split()[0])
    # The page read the answer, laid it out and sized the window to it: 460 wide and, for this
    # long answer, as tall as it may be (the empty state or the window as created are smaller).
    assert desk.wait_for(lambda: window_size(details) == (460, 620), timeout=20), window_size(details)
    time.sleep(1.5)
    desk.screenshot("details_window")

    # A screen reader finds the whole answer, each wrong option with its note under the heading.
    heard = desk.wait_for(lambda: read_aloud("QVN \u2014 Detailed Answer"), timeout=20)
    assert heard == {
        "headline": ["C) Saturn"],
        "paragraphs": PARAGRAPHS,
        "heading": "why the others are wrong",
        "rejected": [["A) Mars", "it has no rings."], ["B) Venus", "it has no rings either."],
                     ["D) Mercury", "it is too close to the Sun."]],
    }, heard

    # The Copy button follows the answer area in the focus order: a click in the area, then Tab.
    activate(details)
    subprocess.run(["xdotool", "mousemove", "--window", str(details), "230", "300", "click", "1"], check=True)
    time.sleep(0.3)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Tab"], check=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], check=True)
    assert desk.wait_for(lambda: clipboard() == ANSWER, timeout=10), clipboard()

    # The text stays on the clipboard after the details window has gone, while the program runs.
    activate(quiz)
    assert desk.wait_for(lambda: not xdotool("search", "--onlyvisible", "--name", DETAILS_TITLE), timeout=10)
    assert clipboard() == ANSWER
    assert proc.poll() is None
