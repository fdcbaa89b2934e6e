"""The account on the desktop: the real program (built with its backend and website pointed at the
loopback fakes) signs in through the scripted browser, keeps the sealed session across a restart
and forgets it at sign-out; the rating prompt opens in the lower right corner without taking the
focus and hands over to the feedback section. Page commands and events go through the test hooks
of qvn_with_fakes (test_hooks.h)."""
import json
import stat
import subprocess
import time

import pytest

import account_fakes
import desk

PROMPT_TITLE = "How is it going"
MARGIN = 18


class Hooks:
    """The command and event files of one program run."""

    def __init__(self, folder):
        self.folder = folder
        folder.mkdir(parents=True, exist_ok=True)
        self.next_id = 0

    def env(self):
        return {"QVN_TEST_HOOKS": str(self.folder)}

    def _lines(self, name):
        return desk.json_lines(self.folder / name)

    def command(self, name, args=None, timeout=20):
        self.next_id += 1
        ident = self.next_id
        with open(self.folder / "commands.jsonl", "a") as out:
            out.write(json.dumps({"id": ident, "name": name, "args": args or {}}) + "\n")
        reply = desk.wait_for(lambda: next((r for r in self._lines("replies.jsonl") if r["id"] == ident), None),
                              timeout=timeout)
        assert reply is not None, f"no reply to {name}"
        assert "error" not in reply, reply["error"]
        return reply["reply"]

    def events(self, name=None):
        return [e for e in self._lines("events.jsonl") if name is None or e["event"] == name]

    def wait_event(self, name, match, timeout=30):
        return desk.wait_for(lambda: next((e for e in self.events(name) if match(e["payload"])), None),
                             timeout=timeout)


@pytest.fixture
def services():
    fake = account_fakes.FakeServices()
    yield fake
    fake.stop()


@pytest.fixture
def program():
    procs = []

    def start(home, services, hooks, *args, **env):
        env.update(services.env())
        env.update(hooks.env())
        env.setdefault("NO_AT_BRIDGE", 1)
        return desk.start_and_wait(procs, account_fakes.QVN_WITH_FAKES, home, *args, **env)

    yield start
    for proc in procs:
        desk.stop(proc)


def sign_in(home, services, program, hooks):
    """Signs in through the browser; returns the running program."""
    browser_log = account_fakes.install_scripted_browser(home)
    proc = program(home, services, hooks, "--startup", QVN_BROWSER_LOG=browser_log)
    assert hooks.command("sign_in") is None
    opening = hooks.wait_event("qvn://account", lambda v: v["busy"] and v["phase"] == "Opening your browser\u2026")
    assert opening is not None
    signed_in = hooks.wait_event("qvn://account", lambda v: v["signedIn"] and not v["busy"])
    assert signed_in is not None, account_fakes.browser_walks(browser_log)
    assert signed_in["payload"]["trouble"] is None
    assert signed_in["payload"]["email"] == "ada@example.com"
    return proc


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def visible_windows(title):
    return xdotool("search", "--onlyvisible", "--name", title).split()


def test_sign_in_is_kept_across_a_restart_and_sign_out_forgets_it(home, watcher, notifications, services,
                                                                  program):
    desk.write_settings(home, setupDone=True)
    hooks = Hooks(home.root / "hooks-1")
    first = sign_in(home, services, program, hooks)
    vault = home.roaming / "account.enc"
    assert desk.wait_for(vault.exists, timeout=10)
    assert stat.S_IMODE(vault.stat().st_mode) == 0o600
    assert stat.S_IMODE(home.roaming.stat().st_mode) == 0o700
    assert vault.read_bytes()[:4] == b"QVN1"
    view = hooks.command("account")
    assert view["signedIn"] is True and view["email"] == "ada@example.com"
    assert hooks.wait_event("qvn://account", lambda v: v["loaded"]) is not None
    desk.stop(first)

    # A new run opens the stored session and refreshes the account details at start.
    hooks = Hooks(home.root / "hooks-2")
    program(home, services, hooks, "--startup")
    view = hooks.command("account")
    assert view["signedIn"] is True
    assert view["email"] == "ada@example.com"
    assert hooks.wait_event("qvn://account", lambda v: v["loaded"] and v["signedIn"]) is not None

    assert hooks.command("sign_out") is None
    assert not vault.exists()
    out = hooks.wait_event("qvn://account", lambda v: not v["signedIn"])
    assert out is not None and out["payload"]["email"] is None
    assert desk.wait_for(lambda: any(r["path"] == "/auth/v1/logout" for r in services.requests()), timeout=20)
    logout = [r for r in services.requests() if r["path"] == "/auth/v1/logout"][-1]
    assert logout["headers"].get("Authorization", "").startswith("Bearer ")
    assert hooks.command("account")["signedIn"] is False


def test_rating_prompt_opens_lower_right_without_the_focus_and_expands(home, watcher, notifications, services,
                                                                       program):
    desk.write_settings(home, setupDone=True)
    first = sign_in(home, services, program, hooks=Hooks(home.root / "hooks-1"))
    assert desk.wait_for((home.roaming / "account.enc").exists, timeout=10)
    desk.stop(first)

    # A later start, more than 14 days after the first run, with nothing in view: the check runs.
    settings = json.loads((home.roaming / "settings.json").read_text())
    settings["firstRunAt"] = int(time.time()) - 15 * 86400
    settings["lastFeedbackPrompt"] = 0
    (home.roaming / "settings.json").write_text(json.dumps(settings))
    hooks = Hooks(home.root / "hooks-2")
    program(home, services, hooks, "--startup", QVN_TEST_NUDGE_DELAY_MS=300)

    found = desk.wait_for(lambda: visible_windows(PROMPT_TITLE), timeout=30)
    assert found, "the rating prompt did not show"
    window = found[0]
    # The page placed it: lower right corner of the work area, 18 px in (openbox has no panels, so
    # the work area is the screen).
    screen_w, screen_h = (int(v) for v in xdotool("getdisplaygeometry").split())
    # The card ends itself 9 s after it shows unless the pointer holds it: on a loaded machine the
    # checks below can take longer, so the pointer goes where the card is to be placed.
    subprocess.run(["xdotool", "mousemove", str(screen_w - MARGIN - 372 // 2), str(screen_h - MARGIN - 148 // 2)],
                   check=True)

    def geometry():
        out = dict(line.split("=", 1) for line in xdotool("getwindowgeometry", "--shell", window).splitlines()
                   if "=" in line)
        return tuple(int(out[k]) for k in ("X", "Y", "WIDTH", "HEIGHT")) if "X" in out else None

    def placed():
        box = geometry()
        if box is None:
            return False
        x, y, w, h = box
        return abs(x - (screen_w - w - MARGIN)) <= 1 and abs(y - (screen_h - h - MARGIN)) <= 1

    assert desk.wait_for(placed, timeout=10), (geometry(), screen_w, screen_h)
    # Its first show grows it by one pixel for a moment (the repaint nudge), then gives it back.
    assert desk.wait_for(lambda: (geometry() or (0, 0, 0, 0))[2:] == (372, 148), timeout=5), geometry()
    desk.screenshot("rating-prompt")
    assert xdotool("getwindowfocus") != window, "the prompt took the focus"
    settings = json.loads((home.roaming / "settings.json").read_text())
    assert settings["lastFeedbackPrompt"] > 0

    assert hooks.command("expand_feedback", {"rating": 4}) is None
    assert desk.wait_for(lambda: not visible_windows(PROMPT_TITLE), timeout=10)
    assert hooks.wait_event("qvn://navigate", lambda v: v == "feedback") is not None
    assert hooks.wait_event("qvn://feedback", lambda v: v["draftRating"] == 4) is not None
    assert desk.wait_for(lambda: visible_windows("^Quorvane$"), timeout=10), "the settings window is not shown"
    # The draft is handed out once: the settings page, now showing the feedback section, may take
    # it before the test asks.
    first = hooks.command("take_feedback_draft")
    assert first in (4, None), first
    assert hooks.command("take_feedback_draft") is None
