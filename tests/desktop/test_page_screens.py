"""Screenshots of the four windows with the program's own pages, in the real GTK/WebKit shell under
Xvfb (no compositor, so every window sits on an opaque background), in the dark and the light
theme. The pages draw from the records the page tests use (tests/pages/fixture_writer.cpp); the
PNGs are kept as test artifacts for a person to look at."""
import json
import os
import subprocess

import pytest

import desk
from harness import Harness

WRITER = os.environ.get("QVN_PAGE_FIXTURES", "build/tests/pages/page_fixture_writer")

# Where each window goes on the 1920x1080 screen, so none covers another.
PLACES = {
    "main": ("^Quorvane$", 0, 0),
    "wizard": ("^Welcome to Quorvane$", 920, 0),
    "details": ("^QVN — Detailed Answer$", 920, 624),
    "prompt": ("^QVN — How is it going\\?$", 1400, 624),
}


def answers():
    records = json.loads(subprocess.run([WRITER], capture_output=True, text=True, check=True).stdout)["records"]
    picked = {
        "hotkeys": records["hotkeys"], "answer_modes": records["answer_modes"], "providers": records["providers.working"],
        "ollama_panel": records["ollama"], "account": records["account"], "feedback": records["feedback"],
        "updates": records["updates.ready"], "preferences": records["preferences"], "wizard": records["wizard.working"],
        "answer_detail": records["answer_detail"],
    }
    for name in ["capture_hotkeys", "check_affiliate", "take_feedback_draft", "wizard_ready", "prompt_ready",
                 "fit_details"]:
        picked[name] = None
    return picked


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout.strip()


def window_id(title):
    found = desk.wait_for(lambda: xdotool("search", "--onlyvisible", "--name", title), timeout=30)
    assert found, f"no visible window {title}"
    return found.split()[0]


def shoot(window, path):
    subprocess.run(["import", "-window", window, str(path)], check=True, timeout=30)
    out = subprocess.run(["identify", "-format", "%w %h", str(path)], capture_output=True, text=True, check=True)
    return tuple(int(v) for v in out.stdout.split())


@pytest.mark.parametrize("scheme", ["dark", "light"])
def test_four_windows(scheme, tmp_path):
    home = desk.UserHome()
    answers_file = tmp_path / "answers.json"
    answers_file.write_text(json.dumps(answers()))
    # WebKitGTK follows the GTK theme's dark variant for prefers-color-scheme.
    theme = "Adwaita:dark" if scheme == "dark" else "Adwaita"
    os.environ["GTK_THEME"] = theme
    try:
        h = Harness(home, "--app-pages", "--answers", str(answers_file))
    finally:
        os.environ.pop("GTK_THEME", None)
    try:
        h.wait_line(lambda l: l.get("command") == "app_info" and l["window"] == "main")
        assert h.request("show", label="main") is True
        for label in ["wizard", "details", "prompt"]:
            assert h.request("create", label=label, visible=True) is True
        fit = h.wait_line(lambda l: "fit_details" in l and "resized" in l)
        h.wait_line(lambda l: l.get("command") == "prompt_ready")
        h.wait_line(lambda l: l.get("command") == "wizard_ready")
        ids = {label: window_id(title) for label, (title, _, _) in PLACES.items()}
        # The rating card ends itself 9 s after it shows unless the pointer holds it: keep the
        # pointer on it so a slow machine still finds it for its picture.
        subprocess.run(["xdotool", "mousemove", "--window", ids["prompt"], "60", "40"], check=False, timeout=10)

        def place():
            for label, (_, x, y) in PLACES.items():
                subprocess.run(["xdotool", "windowmove", "--sync", ids[label], str(x), str(y)], check=False, timeout=10)

        # Without a compositor a window uncovered by the moves may keep stale pixels: show each
        # again so every page paints whole, then put them back where they belong.
        place()
        for label in PLACES:
            h.request("hide", label=label)
            h.request("show", label=label)
        h.settle(1.0)
        place()
        subprocess.run(["xdotool", "mousemove", "--window", ids["prompt"], "60", "40"], check=False, timeout=10)
        h.settle(2.0)
        desk.ARTIFACTS.mkdir(parents=True, exist_ok=True)
        sizes = {}
        for label, window in ids.items():
            sizes[label] = shoot(window, desk.ARTIFACTS / f"page-{label}-{scheme}.png")
        desk.screenshot(f"pages-{scheme}")
        # Every section of the settings window, reached the way the program asks for one.
        for section in ["hotkeys", "modes", "models", "offline", "account", "earnings", "updates", "feedback"]:
            assert h.request("emit", event="qvn://navigate", payload=section) is True
            h.settle(1.5)
            shoot(ids["main"], desk.ARTIFACTS / f"page-main-{section}-{scheme}.png")
        assert sizes["main"] == (900, 660)
        assert sizes["wizard"] == (720, 604)
        assert sizes["prompt"] == (372, 148)
        # The details window took the height its page measured.
        assert fit["resized"] is True, fit
        # The page measured its content and asked for its height (whether the shell can shrink the
        # fixed-size window to it is the shell's part).
        assert sizes["details"][0] == 460 and 220 <= sizes["details"][1] <= 620
        assert 220 <= fit["fit_details"] <= 620, fit
    finally:
        h.stop()
        home.cleanup()
