"""Screenshots of the program's four windows as the real program opens them, in the dark and the
light theme: the program built with its backend pointed at the loopback fakes and an update feed
of the test's own (qvn_with_fakes), a signed-in account, a fake Claude Code tool on the PATH, a
newer version staged from the feed. The rating prompt shows at start, the settings window is
opened at each of its nine sections, the wizard walked through its steps, and the details window
opened from the notice of a detailed answer. The PNGs are kept as test artifacts
(page-*.png) for a person to look at; the sizes the windows take are checked here."""
import base64
import functools
import http.server
import json
import shutil
import subprocess
import threading
import time

import pytest

import account_fakes
import desk
from test_account import Hooks, program, services, sign_in  # noqa: F401 (fixtures)
from test_answer import activate, press_answer_hotkey, quiz  # noqa: F401 (fixtures)
from test_details import click_notification, window_size

SECTIONS = ["overview", "hotkeys", "modes", "models", "offline", "account", "earnings", "updates", "feedback"]
# The sections taller than the window, photographed again scrolled to their foot.
SCROLLED = ["overview", "updates"]
STEPS = ["welcome", "install", "connect", "account", "keys"]
MAIN_TITLE = "^Quorvane$"
WIZARD_TITLE = "^Welcome to Quorvane$"
DETAILS_TITLE = "^QVN \u2014 Detailed Answer$"
PROMPT_TITLE = "How is it going"

ANSWER = "\n".join([
    "The correct answer is C) Saturn",
    "",
    "Saturn's rings are the widest and brightest in the solar system: they reach out about 280,000 km "
    "from the planet, yet are mostly only about ten metres thick.",
    "",
    "They are made of countless pieces of water ice with some rock, from grains of dust to chunks the "
    "size of a house.",
    "",
    "**Why the others are wrong:**",
    "- A) Mars \u2014 it has no rings at all, only two small moons.",
    "- B) Venus \u2014 it has no rings and no moons.",
    "- D) Mercury \u2014 it is too close to the Sun to keep rings.",
])
ANSWER_LINE = json.dumps({"type": "result", "subtype": "success", "is_error": False, "result": ANSWER})
STANDING = json.dumps({"code": "ADA42", "joinedAt": "2026-01-03T10:00:00Z", "clicks": 42, "signups": 7,
                       "conversions": 3, "pendingCents": 1250, "paidCents": 5000, "earnedCents": 6250,
                       "minimumCents": 2000, "canWithdraw": False, "openPayout": None})


@pytest.fixture
def fake_claude(home):
    """`claude` on a PATH of its own: the fake tool, signed in, answering with a detailed answer."""
    env, _ = desk.fake_tool(home, "claude", desk.signed_in_claude(ANSWER_LINE))
    return env


@pytest.fixture
def update_feed(home):
    """A loopback update feed offering 9.0.0, whose installer is signed with a key made here."""
    folder = home.root / "feed"
    folder.mkdir()
    subprocess.run(["minisign", "-G", "-W", "-f", "-p", "update.pub", "-s", "update.key"], cwd=folder,
                   check=True, capture_output=True, stdin=subprocess.DEVNULL)
    key = (folder / "update.pub").read_text().splitlines()[1]
    (folder / "installer").write_text("#!/bin/sh\nexit 0\n")
    subprocess.run(["minisign", "-S", "-s", "update.key", "-m", "installer", "-x", "installer.minisig",
                    "-t", "QVN 9.0.0"], cwd=folder, check=True, capture_output=True, stdin=subprocess.DEVNULL)
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    port = server.server_address[1]
    (folder / "latest.json").write_text(json.dumps({
        "version": "9.0.0", "notes": "Answers come faster.\nThe settings window is clearer.",
        "platforms": {"linux-x86_64": {"url": f"http://127.0.0.1:{port}/installer",
                                       "signature": base64.b64encode((folder / "installer.minisig").read_bytes()).decode()}},
    }))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield {"QVN_TEST_UPDATE_FEED": f"http://127.0.0.1:{port}/latest.json", "QVN_TEST_UPDATE_KEY": key}
    server.shutdown()
    server.server_close()


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def visible(title):
    found = desk.wait_for(lambda: xdotool("search", "--onlyvisible", "--name", title), timeout=30)
    assert found, f"no visible window {title}"
    return found.split()[0]


def shoot(window, name):
    desk.ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = desk.ARTIFACTS / f"page-{name}.png"
    subprocess.run(["import", "-window", str(window), str(path)], check=True, timeout=30)
    out = subprocess.run(["identify", "-format", "%w %h", str(path)], capture_output=True, text=True, check=True)
    return tuple(int(v) for v in out.stdout.split())


def page_calls(hooks, name, window=None):
    calls = desk.json_lines(hooks.folder / "calls.jsonl")
    return [c for c in calls if c["name"] == name and (window is None or c["window"] == window)]


def click(window, x, y):
    subprocess.run(["xdotool", "mousemove", "--window", str(window), str(x), str(y), "click", "1"], check=True,
                   timeout=10)


def one_run(home, services, program, fake_claude, update_feed, scheme, run):
    """One start of the program in one theme, with every window opened and photographed."""
    settings = json.loads((home.roaming / "settings.json").read_text())
    # More than 14 days after the first run, never prompted: the rating prompt is due at start.
    settings.update(firstRunAt=int(time.time()) - 15 * 86400, lastFeedbackPrompt=0, model="claude",
                    answerMode="detailed", startAtLogin=False, setupDone=True)
    (home.roaming / "settings.json").write_text(json.dumps(settings))
    # The update staged by the run before would be started (and the program end) at this start.
    shutil.rmtree(home.local / "stage", ignore_errors=True)
    hooks = Hooks(home.root / f"hooks-{run}")
    # WebKitGTK follows the GTK theme's dark variant for prefers-color-scheme.
    theme = "Adwaita:dark" if scheme == "dark" else "Adwaita"
    proc = program(home, services, hooks, "--startup", QVN_TEST_NUDGE_DELAY_MS=300, GTK_THEME=theme,
                   **fake_claude, **update_feed)
    shots = {}

    # The rating prompt; the pointer holds it (its life pauses) until its picture is taken.
    prompt = visible(PROMPT_TITLE)
    subprocess.run(["xdotool", "mousemove", "--window", prompt, "60", "40"], check=False, timeout=10)
    assert desk.wait_for(lambda: page_calls(hooks, "prompt_ready", "prompt"), timeout=10)
    time.sleep(1.0)
    shots["prompt"] = shoot(prompt, f"prompt-{scheme}")
    assert hooks.command("dismiss_feedback_prompt") is None
    assert desk.wait_for(lambda: not xdotool("search", "--onlyvisible", "--name", PROMPT_TITLE), timeout=10)
    subprocess.run(["xdotool", "mousemove", "0", "0"], check=False, timeout=10)

    # Real content for every section: the account details, the providers found, a staged update.
    assert hooks.wait_event("qvn://account", lambda v: v["signedIn"] and v["loaded"]) is not None
    assert desk.wait_for(lambda: any(p["id"] == "claude" and p["status"] == "connected"
                                     for p in hooks.command("providers")), timeout=30), hooks.command("providers")
    hooks.command("check_for_updates")
    ready = hooks.wait_event("qvn://update", lambda v: v["state"] in ("ready", "failed") and not v["busy"], timeout=60)
    assert ready is not None and ready["payload"]["state"] == "ready", ready

    # The settings window at each section, opened as the program asks for one.
    for section in SECTIONS:
        assert hooks.command("open_settings", {"section": section}) is None
        main = visible(MAIN_TITLE)
        if section == "earnings":
            assert hooks.wait_event("qvn://account", lambda v: v["affiliate"]["joined"], timeout=20) is not None
        time.sleep(1.2)
        shots["main"] = shoot(main, f"main-{section}-{scheme}")
        if section in SCROLLED:
            # The foot of a section taller than the window, reached with the wheel.
            subprocess.run(["xdotool", "mousemove", "--window", main, "560", "400", "click", "--repeat", "12", "5"],
                           check=False, timeout=20)
            time.sleep(1.0)
            shoot(main, f"main-{section}-end-{scheme}")
            subprocess.run(["xdotool", "mousemove", "0", "0"], check=False, timeout=10)

    # The wizard, opened from the settings, walked step by step with its primary button.
    assert hooks.command("open_setup") is None
    wizard = visible(WIZARD_TITLE)
    assert desk.wait_for(lambda: page_calls(hooks, "wizard_ready", "wizard"), timeout=15)
    previous = None
    for i, step in enumerate(STEPS):
        time.sleep(1.2)
        shots["wizard"] = shoot(wizard, f"wizard-{step}-{scheme}")
        picture = (desk.ARTIFACTS / f"page-wizard-{step}-{scheme}.png").read_bytes()
        assert picture != previous, f"the wizard did not move on to {step}"
        previous = picture
        if i + 1 < len(STEPS):
            # The primary button sits at the right end of the action bar, which never moves.
            click(wizard, 676, 574)

    # The details window, from the notice of a detailed answer over the quiz.
    return proc, hooks, shots


def test_the_windows_as_the_program_opens_them(home, watcher, notifications, services, program, fake_claude,
                                               update_feed, quiz):
    services.script("standing", 200, STANDING)
    desk.write_settings(home, setupDone=True, startAtLogin=False)
    first = sign_in(home, services, program, Hooks(home.root / "hooks-sign-in"))
    assert desk.wait_for((home.roaming / "account.enc").exists, timeout=10)
    desk.stop(first)

    for run, scheme in enumerate(["dark", "light"]):
        proc, hooks, shots = one_run(home, services, program, fake_claude, update_feed, scheme, run)

        activate(quiz)
        note = press_answer_hotkey(notifications, retry_while="No AI connected yet. Open Settings to set one up.")
        assert note["body"].startswith("C) Saturn (tap for details)"), note
        click_notification(note["id"])
        details = visible(DETAILS_TITLE)
        fit = desk.wait_for(lambda: page_calls(hooks, "fit_details", "details"), timeout=20)
        assert fit, "the details page did not ask for its height"
        asked = fit[-1]["args"]["height"]
        expected = (460, round(min(620, max(220, asked))))
        assert desk.wait_for(lambda: window_size(details) == expected, timeout=10), (window_size(details), asked)
        time.sleep(1.0)
        shots["details"] = shoot(details, f"details-{scheme}")
        desk.screenshot(f"pages-{scheme}")

        assert shots["main"] == (900, 660), shots
        assert shots["wizard"] == (720, 604), shots
        assert shots["prompt"] == (372, 148), shots
        assert shots["details"] == expected, shots
        desk.stop(proc)
